#pragma once
// Opening a file that another process may hold at the same moment, and reading a whole file.

#include "platform/Win32Types.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

// An open file owned by one scope; closed when it goes out of scope.
class FileHandle {
public:
    static constexpr std::int32_t Read = 0;
    static constexpr std::int32_t ReadWrite = 1;

    FileHandle(std::int32_t mode, win32::HANDLE handle, std::string path);
    FileHandle(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    FileHandle& operator=(FileHandle&&) = delete;
    ~FileHandle();

    std::int32_t mode() const { return mode_; }
    win32::HANDLE handle() const { return handle_; }
    const std::string& path() const { return path_; }
    bool isOpen() const { return handle_ != win32::INVALID_HANDLE_VALUE; }

private:
    std::int32_t mode_;
    win32::HANDLE handle_;
    std::string path_;
};

// Opens `path` (UTF-8) read-only (mode Read, or any mode but ReadWrite: shared with other readers, the file
// must exist) or read-write (ReadWrite: exclusive, created empty when missing). A file held by another
// opener is retried every 10 ms until `timeoutMs` has passed. Throws std::runtime_error.
FileHandle openFileWithTimeout(const std::string& path, std::int32_t mode, std::int64_t timeoutMs);

// Throws "Not a regular file: <path>" for a pipe, a device or anything else that is not a file on disk: a
// read of it could wait for ever or never end. Throws "Unable to read file." when the type cannot be had.
void requireRegularFile(const FileHandle& file);

// Every byte of the file from its start. Throws "Unable to read file." on a read error. A file of more than
// `maxBytes` is refused whole with "File is larger than <maxBytes> bytes: <path>", after reading at most
// maxBytes + 1 bytes of it.
std::stringstream readWholeFile(const FileHandle& file,
                                std::size_t maxBytes = std::numeric_limits<std::size_t>::max());
