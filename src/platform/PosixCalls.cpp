#include "PosixCalls.h"

#include <algorithm>
#include <cerrno>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace win32::detail {

DWORD errorOfErrno(int error) {
    switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC: return ERROR_DISK_FULL;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    default: return ERROR_GEN_FAILURE;
    }
}

int flockRetrying(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

void RetryPause::sleep() {
    std::this_thread::sleep_for(next_);
    next_ = std::min(next_ * 2, std::chrono::microseconds(2000));
}

int flockUntil(int fd, int operation, SteadyClock::time_point deadline) {
    RetryPause pause;
    for (;;) {
        // The last try comes after the deadline, so that a lock let go just before it is still taken.
        const bool last = SteadyClock::now() >= deadline;
        if (flockRetrying(fd, operation | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK || last) return -1;
        pause.sleep();
    }
}

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

DWORD errorOfLockWait(int error) { return error == EWOULDBLOCK ? ERROR_LOCK_VIOLATION : errorOfErrno(error); }

void UniqueFd::reset() {
    // Nothing to do about a failed close of an object in memory: the descriptor is gone either way.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace win32::detail
