#pragma once
// A shared-memory object made by a test playing a peer that keeps it locked exclusively (a last holder stopped
// while it removes the object, or a peer that breaks the rules).

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

namespace zirktest {

// Makes /dev/shm/<posixName without its "/"> with `size` zero bytes, locked exclusively through the returned
// descriptor before it gets its name: an object without a holder, even for a moment, is removed by the first
// named object of any process that starts meanwhile. -1 when a step failed.
inline int makeLockedObject(const std::string& posixName, off_t size) {
    const int fd = ::open("/dev/shm", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ftruncate(fd, size) != 0 ||
        ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, ("/dev/shm" + posixName).c_str(), AT_SYMLINK_FOLLOW) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace zirktest
