/*
 * Opens a file that other processes may hold, retrying sharing violations until a time-out, then
 * checks and reads it. openFileWithTimeout returns a FileHandle that owns the Win32 handle and
 * closes it once; requireRegularFile and readWholeFile only borrow that handle.
 */
#include "RuntimeCommon/FileAccess.h"

#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/SystemUtils.h"

#include "platform/Files.h"
#include "platform/Kernel.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

FileHandle::FileHandle(std::int32_t mode, win32::HANDLE handle, std::string path)
    : mode_(mode), handle_(handle), path_(std::move(path)) {}

FileHandle::FileHandle(FileHandle&& other) noexcept
    : mode_(other.mode_), handle_(other.handle_), path_(std::move(other.path_)) {
    // Marks the source closed, so its destructor skips CloseHandle and the handle closes once.
    other.handle_ = win32::INVALID_HANDLE_VALUE;
}

FileHandle::~FileHandle() {
    if (isOpen()) win32::CloseHandle(handle_);
}

FileHandle openFileWithTimeout(const std::string& path, std::int32_t mode, std::int64_t timeoutMs) {
    const std::u16string widePath = toUtf16(path);
    const auto start = std::chrono::steady_clock::now();
    const bool readWrite = mode == FileHandle::ReadWrite;
    for (;;) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        // Whole milliseconds, so that a huge time-out cannot overflow into one already passed.
        if (elapsed.count() / 1000000 >= timeoutMs) break;

        const win32::HANDLE handle =
            readWrite ? win32::CreateFileW(widePath.c_str(), win32::GENERIC_READ | win32::GENERIC_WRITE, 0, nullptr,
                                           win32::OPEN_ALWAYS, 0, nullptr)
                      : win32::CreateFileW(widePath.c_str(), win32::GENERIC_READ, win32::FILE_SHARE_READ, nullptr,
                                           win32::OPEN_EXISTING, 0, nullptr);
        if (handle != win32::INVALID_HANDLE_VALUE) return FileHandle(mode, handle, path);

        const win32::DWORD error = win32::GetLastError();
        // Another opener holds the file: wait 10 ms and retry, leaving the time-out check at the
        // top of the loop to end it.
        if (error == win32::ERROR_SHARING_VIOLATION) {
            std::this_thread::sleep_until(std::chrono::system_clock::now() + std::chrono::milliseconds(10));
            continue;
        }
        // A missing file fails a read-only open at once, without retrying.
        if (error == win32::ERROR_FILE_NOT_FOUND && !readWrite) throw std::runtime_error("File not found.");
        // Throws when this statement ends and the ErrorStream is destroyed, so any other error
        // also ends the loop.
        makeErrorStream("Unable to access/create file: ") << path << " (error: " << systemErrorText(error) << ")";
    }
    // Reached only by the time-out check; a timeoutMs of zero or less fails before any attempt.
    throw std::runtime_error("Timed out attempting to access file: " + path);
}

void requireRegularFile(const FileHandle& file) {
    const win32::DWORD type = win32::GetFileType(file.handle());
    if (type == win32::FILE_TYPE_DISK) return;
    // FILE_TYPE_UNKNOWN with an error code set means the query failed, not that the file's kind is
    // unknown.
    if (type == win32::FILE_TYPE_UNKNOWN && win32::GetLastError() != win32::ERROR_SUCCESS)
        throw std::runtime_error("Unable to read file.");
    throw std::runtime_error("Not a regular file: " + file.path());
}

std::stringstream readWholeFile(const FileHandle& file, std::size_t maxBytes) {
    std::stringstream content;
    // A closed handle gives an empty stream, not an error.
    if (!file.isOpen()) return content;
    if (win32::SetFilePointer(file.handle(), 0, nullptr, win32::FILE_BEGIN) == win32::INVALID_SET_FILE_POINTER)
        throw std::runtime_error("Unable to read file.");
    // One byte past the limit tells a file that is too long from one that just fits.
    const std::size_t readable = maxBytes == std::numeric_limits<std::size_t>::max() ? maxBytes : maxBytes + 1;
    std::size_t total = 0;
    char buffer[4096];
    // With maxBytes 10, readable is 11: a 10-byte file reads 10 bytes, then a read of 0 marks end
    // of file and returns; an 11-byte file fills readable and falls out to the throw.
    while (total < readable) {
        win32::DWORD read = 0;
        const auto wanted = static_cast<win32::DWORD>(std::min(sizeof buffer, readable - total));
        if (win32::ReadFile(file.handle(), buffer, wanted, &read, nullptr) == 0)
            throw std::runtime_error("Unable to read file.");
        if (read == 0) return content;
        content.write(buffer, read);
        total += read;
    }
    throw std::runtime_error("File is larger than " + std::to_string(maxBytes) + " bytes: " + file.path());
}
