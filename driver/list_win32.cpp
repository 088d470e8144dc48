// The Win32 side of driver/list: the COM ports of the registry's SERIALCOMM
// map. Windows says neither which adapter is behind a port nor who holds it;
// --list --probe finds out whether it opens and what answers.
#include "driver/list.h"

#include "serial/com_ports_win32.h"

namespace kv3 {

std::vector<SerialDevice> list_serial_devices(const ListRoots&) {
    std::vector<SerialDevice> list;
    for (const std::string& port : serial_comm_ports()) {
        SerialDevice d;
        d.device = port;
        list.push_back(d);
    }
    return list;
}

}  // namespace kv3
