// The device is this run's alone from its first open to the end of the
// process: the closes between phases leave no gap, and letting it go leaves
// nothing behind for the next program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "serial/port_diagnosis.h"
#include "serial/port_lock.h"
#include "serial_fixture.h"
#include "support/child_process.h"
#include "support/skip.h"

using namespace kv3;

namespace {

class PortLockTest : public kv3test::SerialTest {
protected:
    // Whether another open file description could take the advisory lock now.
    bool lock_is_free() const {
        const int fd = open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return false;
        const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        return free;
    }
    bool exclusive() const {
        int on = 0;
        return ioctl(pty.slave, TIOCGEXCL, &on) == 0 && on != 0;
    }
};

TEST_F(PortLockTest, HeldFromTheFirstOpenThroughEveryCloseUntilReleased) {
    open_loader_side();
    EXPECT_FALSE(lock_is_free());
    EXPECT_TRUE(exclusive());

    close_comm_port();
    EXPECT_FALSE(lock_is_free()) << "the close between two phases let the device go";
    EXPECT_TRUE(exclusive());

    // The same device opens again for the next phase, still exclusive.
    open_loader_side();
    EXPECT_TRUE(exclusive());
    close_comm_port();

    release_port();
    EXPECT_TRUE(lock_is_free());
    EXPECT_FALSE(exclusive()) << "the terminal stays exclusive after the process let it go";
}

TEST_F(PortLockTest, AnotherDeviceTakesTheLockAlong) {
    open_loader_side();
    close_comm_port();
    kv3test::PtyPair other;
    ASSERT_EQ(lock_port(other.path.c_str()), 0);
    EXPECT_TRUE(lock_is_free());
    EXPECT_FALSE(exclusive());
}

TEST_F(PortLockTest, AHeldLockRefusesTheOpenAsBusy) {
    const int holder = open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(lock_port(pty.path.c_str()), EBUSY);
    debug = 0;
    const auto printed = kv3test::capture([&] { EXPECT_EQ(open_comm_port(pty.path.c_str()), 0); });
    EXPECT_EQ(port_open, 0);
    // This process holds it: no other holder to name.
    EXPECT_EQ(printed.err, "\n" + pty.path + " is in use by another program: close it and try again.\n");
    close(holder);
    EXPECT_EQ(lock_port(pty.path.c_str()), 0);
}

// The holder named in "in use by another program (PID ...)" is a process
// with this very device open: one that opened it without a lock is found by
// its descriptor; one in a mount namespace of its own, holding a file of its
// own under the same name (as a pseudo-terminal of another devpts instance
// is), is not named.
TEST_F(PortLockTest, TheHolderNamedHasThisDeviceOpenNotOneOfTheSameName) {
    if (kv3test::run_process("/usr/bin/unshare", {"--mount", "/bin/true"}, "", 30).status != 0)
        KV3_SKIP("the test needs a private mount namespace (unshare --mount, as root); not permitted here");
    const std::string name = pty.path;
    // The holders must not hold this test's own descriptors of the pty.
    const std::string unheld =
        "exec " + std::to_string(pty.master) + "<&- " + std::to_string(pty.slave) + "<&-; ";
    struct Case {
        const char* what;
        std::vector<std::string> command;
        bool named;
    } cases[] = {
        {"this device, opened without a lock", {"/bin/sh", "-c", unheld + "exec 3<>'" + name + "'; echo ready; exec sleep 30"},
         true},
        {"a file of the same name in another namespace",
         {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
          unheld + "mount -t tmpfs tmpfs /dev/pts && : > '" + name + "' && exec 3<'" + name +
              "' && echo ready && exec sleep 30"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kv3test::ChildProcess holder;
        ASSERT_TRUE(holder.start(c.command[0], std::vector<std::string>(c.command.begin() + 1, c.command.end())));
        ASSERT_TRUE(holder.wait_for_output("ready", 10)) << holder.out();
        const pid_t found = find_port_holder(name.c_str());
        if (c.named) {
            EXPECT_EQ(found, holder.pid());
        } else {
            EXPECT_EQ(found, 0);
        }
    }
}

}  // namespace
