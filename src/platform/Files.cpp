#include "platform/Files.h"

#include "KernelObjects.h"
#include "PosixCalls.h"
#include "Utf.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace win32 {
namespace {

class FileObject : public detail::KernelObject {
public:
    FileObject(int fd, DWORD access) : fd_(fd), access_(access) {}
    // The descriptor (and with it the sharing lock) goes when the last user lets go: CloseHandle only
    // removes the handle, so a ReadFile running on another thread never sees its descriptor reused.
    ~FileObject() override { ::close(fd_); }
    int fd() const { return fd_; }
    DWORD access() const { return access_; }

private:
    int fd_;
    DWORD access_;
};

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Windows tells a missing file (2) from a missing folder on the way to it (3).
DWORD errorOfErrno(int error, const std::string& path) {
    switch (error) {
    case ENOENT: {
        auto parent = std::filesystem::path(path).parent_path();
        return isDirectory(parent.empty() ? std::string(".") : parent.string()) ? ERROR_FILE_NOT_FOUND
                                                                                : ERROR_PATH_NOT_FOUND;
    }
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EIO: return ERROR_IO_DEVICE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EBADF: return ERROR_INVALID_HANDLE;
    default: return detail::errorOfErrno(error);
    }
}

HANDLE fail(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

// Opens without creating first, so that "did it exist" is known for the last error of OPEN_ALWAYS and
// CREATE_ALWAYS; retries when another process creates or removes the file in between.
int openPath(const std::string& path, int flags, bool create, bool exclusive, bool& existed) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (!exclusive) {
            const int fd = ::open(path.c_str(), flags);
            if (fd >= 0 || errno != ENOENT || !create) {
                existed = fd >= 0;
                return fd;
            }
        }
        const int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0 || errno != EEXIST || exclusive) {
            existed = false;
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, void* securityAttributes, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
    (void)securityAttributes;
    (void)flagsAndAttributes;
    DWORD error = 0;
    if (detail::injectedFailure("CreateFileW", &error)) return INVALID_HANDLE_VALUE;
    if (path == nullptr || templateFile != nullptr || disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING ||
        (disposition == TRUNCATE_EXISTING && (access & GENERIC_WRITE) == 0))
        return fail(ERROR_INVALID_PARAMETER);
    std::string narrow;
    if (!detail::utf16ToUtf8(std::u16string_view(path, detail::wideLength(path)), narrow))
        return fail(ERROR_INVALID_NAME);
    if (narrow.empty()) return fail(ERROR_PATH_NOT_FOUND);

    const bool reads = (access & GENERIC_READ) != 0;
    const bool writes = (access & GENERIC_WRITE) != 0;
    // O_NONBLOCK, so that opening never waits (for a FIFO's writer, a device, another process's lease);
    // cleared again below, so that reads of a pipe or device wait for data as on Windows.
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (writes ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY);
    const bool create = disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
    bool existed = false;
    const int fd = openPath(narrow, flags, create, disposition == CREATE_NEW, existed);
    // A lease that would have made the open wait is another holder of the file.
    if (fd < 0) return fail(errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : errorOfErrno(errno, narrow));
    auto file = std::make_shared<FileObject>(fd, access);

    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errorOfErrno(errno, narrow));
    if (S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
    if (!S_ISREG(st.st_mode) && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(errorOfErrno(errno, narrow));

    // Shared lock only for an opener that reads and lets others read; see Files.h.
    const bool sharedLock = !writes && (shareMode & FILE_SHARE_READ) != 0;
    if (detail::flockRetrying(fd, (sharedLock ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0)
        return fail(errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : errorOfErrno(errno, narrow));

    if ((disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) && ::ftruncate(fd, 0) != 0)
        return fail(errorOfErrno(errno, narrow));

    SetLastError((existed && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS)) ? ERROR_ALREADY_EXISTS
                                                                                         : ERROR_SUCCESS);
    return detail::addHandle(std::move(file));
}

BOOL ReadFile(HANDLE handle, void* buffer, DWORD bytesToRead, DWORD* bytesRead, void* overlapped) {
    DWORD error = 0;
    if (bytesRead != nullptr) *bytesRead = 0;
    if (detail::injectedFailure("ReadFile", &error)) return 0;
    auto file = detail::findHandleOf<FileObject>(handle);
    if (!file) return 0;
    if (overlapped != nullptr || (buffer == nullptr && bytesToRead > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if ((file->access() & GENERIC_READ) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    ssize_t n;
    do {
        n = ::read(file->fd(), buffer, bytesToRead);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        SetLastError(errorOfErrno(errno, {}));
        return 0;
    }
    if (bytesRead != nullptr) *bytesRead = static_cast<DWORD>(n);
    return 1;
}

DWORD GetFileType(HANDLE handle) {
    DWORD error = 0;
    if (detail::injectedFailure("GetFileType", &error)) return FILE_TYPE_UNKNOWN;
    auto file = detail::findHandleOf<FileObject>(handle);
    if (!file) return FILE_TYPE_UNKNOWN;
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0) {
        SetLastError(errorOfErrno(errno, {}));
        return FILE_TYPE_UNKNOWN;
    }
    if (S_ISREG(st.st_mode)) return FILE_TYPE_DISK;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return FILE_TYPE_CHAR;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
    // A valid handle of no known type: the last error tells it from a failure.
    SetLastError(ERROR_SUCCESS);
    return FILE_TYPE_UNKNOWN;
}

DWORD SetFilePointer(HANDLE handle, LONG distance, LONG* distanceHigh, DWORD moveMethod) {
    DWORD error = 0;
    if (detail::injectedFailure("SetFilePointer", &error)) return INVALID_SET_FILE_POINTER;
    auto file = detail::findHandleOf<FileObject>(handle);
    if (!file) return INVALID_SET_FILE_POINTER;
    if (moveMethod > FILE_END) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    // Without a high part the distance is a signed 32-bit number; with one, the two form a 64-bit one.
    std::int64_t offset = distance;
    if (distanceHigh != nullptr)
        offset = static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(*distanceHigh)) << 32) |
                                           static_cast<std::uint32_t>(distance));
    const off_t current = ::lseek(file->fd(), 0, SEEK_CUR);
    const off_t base = moveMethod == FILE_BEGIN ? 0 : moveMethod == FILE_CURRENT ? current : ::lseek(file->fd(), 0, SEEK_END);
    if (current < 0 || base < 0) {
        SetLastError(errorOfErrno(errno, {}));
        return INVALID_SET_FILE_POINTER;
    }
    // Every refusal below leaves the pointer where it was (the FILE_END query moved it).
    const auto refuse = [&](DWORD refusal) {
        ::lseek(file->fd(), current, SEEK_SET);
        SetLastError(refusal);
        return INVALID_SET_FILE_POINTER;
    };
    if (offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) return refuse(ERROR_INVALID_PARAMETER);
    const std::int64_t target = base + offset;
    if (target < 0) return refuse(ERROR_NEGATIVE_SEEK);
    // Without a high part the caller can only be told a 32-bit position.
    if (distanceHigh == nullptr && target > 0xFFFFFFFFll) return refuse(ERROR_INVALID_PARAMETER);
    const off_t position = ::lseek(file->fd(), static_cast<off_t>(target), SEEK_SET);
    if (position < 0) return refuse(errorOfErrno(errno, {}));
    if (distanceHigh != nullptr) *distanceHigh = static_cast<LONG>(static_cast<std::uint64_t>(position) >> 32);
    const auto low = static_cast<DWORD>(static_cast<std::uint64_t>(position) & 0xFFFFFFFFu);
    if (low == INVALID_SET_FILE_POINTER) SetLastError(ERROR_SUCCESS);
    return low;
}

}  // namespace win32
