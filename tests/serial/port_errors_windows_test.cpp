// The Win32 serial port's error codes as errno values: a port held open whose
// USB adapter was pulled out fails its next read or write with one of the
// codes below, and that is a lost link (device_gone), never a busy port; at
// an open the same ERROR_ACCESS_DENIED still means another program holds it.
#include <gtest/gtest.h>

#include <cerrno>

#include "serial/port_errors_windows.h"
#include "serial/port_io.h"

namespace w = kv3::win32_error;

TEST(WindowsPortErrors, ARemovedDeviceIsALostLinkAndABusyPortStaysBusyAtTheOpen) {
    const struct {
        const char* name;
        unsigned long code;
        int at_open;
    } table[] = {
        {"ERROR_ACCESS_DENIED", w::ACCESS_DENIED, EBUSY},
        {"ERROR_BAD_COMMAND", w::BAD_COMMAND, EIO},
        {"ERROR_GEN_FAILURE", w::GEN_FAILURE, ENODEV},
        {"ERROR_DEVICE_REMOVED", w::DEVICE_REMOVED, EIO},
        {"ERROR_OPERATION_ABORTED", w::OPERATION_ABORTED, EIO},
        {"ERROR_FILE_NOT_FOUND", w::FILE_NOT_FOUND, ENOENT},
        {"ERROR_DEVICE_NOT_CONNECTED", w::DEVICE_NOT_CONNECTED, ENODEV},
        {"ERROR_DEV_NOT_EXIST", w::DEV_NOT_EXIST, ENODEV},
        {"ERROR_NO_SUCH_DEVICE", w::NO_SUCH_DEVICE, EIO},
        {"ERROR_INVALID_HANDLE", w::INVALID_HANDLE, EIO},
    };
    for (const auto& row : table) {
        EXPECT_EQ(kv3::transfer_errno_of(row.code), ENODEV) << row.name;
        EXPECT_TRUE(kv3::device_gone(kv3::transfer_errno_of(row.code))) << row.name;
        EXPECT_EQ(kv3::open_errno_of(row.code), row.at_open) << row.name;
    }
    // Another program's port at the open; any other failure of a held port
    // is taken as the device gone as well.
    EXPECT_EQ(kv3::open_errno_of(w::SHARING_VIOLATION), EBUSY);
    EXPECT_EQ(kv3::transfer_errno_of(87), EIO);  // ERROR_INVALID_PARAMETER
    EXPECT_TRUE(kv3::device_gone(EIO));
}
