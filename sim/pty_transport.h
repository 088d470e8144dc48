// The device side of the line: a pseudo-terminal whose other end the loader
// opens. The transport keeps its own handle on that end, so the loader can close
// and reopen the device between phases without the unit seeing a hang-up.
#pragma once
#include <string>

namespace kv3sim {

class PtyTransport {
public:
    PtyTransport() = default;
    ~PtyTransport();
    PtyTransport(const PtyTransport&) = delete;
    PtyTransport& operator=(const PtyTransport&) = delete;

    // Creates the pseudo-terminal, raw at 115200 baud, so that nothing the unit
    // sends is echoed back to it before the loader sets its own terminal mode.
    bool open(std::string& error);
    bool is_open() const { return master_ >= 0; }
    int master() const { return master_; }
    const std::string& device() const { return device_; }

    // A symlink to the device; an existing symlink at path is replaced, any
    // other file there is left alone and refused.
    bool make_link(const std::string& path, std::string& error);
    // Removes the symlink if it still points at this device.
    void remove_link();

    // Closes both ends: the loader's next read or write fails.
    void close();

private:
    int master_ = -1;
    int slave_ = -1;
    std::string device_;
    std::string link_;
};

}  // namespace kv3sim
