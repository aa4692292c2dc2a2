#pragma once
// Zirk::ConstSharedMemory: a view of a named file mapping that another process made, opened by its name
// and mapped from offset 0 for a fixed number of bytes. UniqueHandle: the one owner of a Win32 handle.

#include "RuntimeCommon/NotNull.h"
#include "RuntimeCommon/Span.h"
#include "platform/Win32Types.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

// Owns one Win32 handle (null when empty) and closes it exactly once. A failing close is logged as an
// Error "Error closing handle: " + the system error text, never thrown.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(win32::HANDLE handle) : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    // Closes the handle held before.
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.release();
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    // Empties the holder, then closes the handle it held.
    void reset() noexcept;
    // Gives the handle up without closing it.
    win32::HANDLE release() noexcept { return std::exchange(handle_, nullptr); }
    void swap(UniqueHandle& other) noexcept { std::swap(handle_, other.handle_); }

    win32::HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    win32::HANDLE handle_ = nullptr;
};

namespace Zirk {

struct SharedMemoryData {
    std::string name;            // as given to the open operation
    Span<std::uint8_t> view;     // the requested byte count, not the size of the mapping object
    UniqueHandle mapping;
};

// Always open and mapped from its making to its end; no lock and no copy of its own: callers reach the
// bytes at Data() under their own locks, while the other process writes them at any time.
class ConstSharedMemory {
public:
    // Opens the mapping of that name with OpenFileMappingA and maps `size` bytes from offset 0, read-only
    // or with full access. Throws "OpenFileMapping " or "MapViewOfFile: " + the system error text; nothing
    // stays open then. A size of 0 is refused as an invalid parameter of the view.
    static ConstSharedMemory Open(const std::string& name, std::size_t size, bool readOnly);
    static ConstSharedMemory OpenReadOnly(const std::string& name, std::size_t size);

    // Only for containers: the source is left holding an empty state, whose end writes and closes nothing.
    ConstSharedMemory(ConstSharedMemory&& other);
    ConstSharedMemory(const ConstSharedMemory&) = delete;
    ConstSharedMemory& operator=(const ConstSharedMemory&) = delete;
    ConstSharedMemory& operator=(ConstSharedMemory&&) = delete;
    // Logs "Closing shared memory at: " + name (Debug), unmaps, closes; never throws.
    ~ConstSharedMemory();

    const std::string& Name() const { return data_->name; }
    std::size_t Size() const { return static_cast<std::size_t>(data_->view.size()); }
    // Writable only when opened without the read-only flag.
    std::uint8_t* Data() const { return const_cast<std::uint8_t*>(data_->view.data()); }

    // Throws "Shared memory size mismatch for <name>: <expected>, <actual>" when actual < expected.
    void CheckSize(std::size_t expected, std::size_t actual) const;

    // Name, view and handle move together.
    void Swap(ConstSharedMemory& other) noexcept;

private:
    explicit ConstSharedMemory(std::unique_ptr<SharedMemoryData> data);

    NotNull<std::unique_ptr<SharedMemoryData>> data_;
};

}  // namespace Zirk
