#include "serial/port_errors_windows.h"

#include <cerrno>

namespace kv3 {

int open_errno_of(unsigned long error) {
    using namespace win32_error;
    switch (error) {
    case FILE_NOT_FOUND:
    case PATH_NOT_FOUND:
    case INVALID_NAME:
    case BAD_PATHNAME: return ENOENT;
    // A COM port another program has open refuses every further open so.
    case ACCESS_DENIED:
    case SHARING_VIOLATION: return EBUSY;
    case DEVICE_NOT_CONNECTED:
    case GEN_FAILURE:
    case DEV_NOT_EXIST: return ENODEV;
    default: return EIO;
    }
}

int transfer_errno_of(unsigned long error) {
    using namespace win32_error;
    switch (error) {
    // What a pulled-out USB adapter gives the handle still held: its driver
    // refuses or aborts every request, or the device is gone altogether.
    case ACCESS_DENIED:
    case BAD_COMMAND:
    case GEN_FAILURE:
    case DEVICE_REMOVED:
    case OPERATION_ABORTED:
    case FILE_NOT_FOUND:
    case PATH_NOT_FOUND:
    case INVALID_HANDLE:
    case BAD_UNIT:
    case NOT_READY:
    case DEV_NOT_EXIST:
    case NO_SUCH_DEVICE:
    case IO_DEVICE:
    case DEVICE_NOT_CONNECTED: return ENODEV;
    default: return EIO;
    }
}

}  // namespace kv3
