// Exclusive use of the serial device for the whole run. Two loaders on one
// unit, or a terminal program reading the replies, ruin a reflash: the second
// party must be refused before anything is sent.
//
// The device is held on a descriptor of its own, opened at the first open of a
// device and kept until the process lets the device go, so that the closes and
// reopens between the phases of a run leave no gap for another program. On it:
// an advisory lock (flock, honoured by other serial programs) and the
// terminal's exclusive mode (TIOCEXCL, which refuses every further open except
// a privileged one).
#pragma once

namespace kv3 {

// Before the device is opened on path: 0 when this process holds it (from an
// earlier open, or now), otherwise why not, as an errno value: EBUSY when
// another process holds it (its lock, or the device open without one), ENOTTY when path is no terminal, or the error of
// the open itself. Holding another device lets that one go first.
int lock_port(const char* path);

// After the device opened on fd: no other open gets through until the device
// is let go.
void exclude_others(int fd);

// Lets the device go: the exclusive mode ends and the advisory lock is dropped.
void unlock_port();

}  // namespace kv3
