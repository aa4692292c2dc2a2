#pragma once
// Opening a file that another process may hold at the same moment, and reading a whole file.

#include "platform/Win32Types.h"

#include <cstdint>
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

// Every byte of the file from its start. Throws "Unable to read file." on a read error.
std::stringstream readWholeFile(const FileHandle& file);
