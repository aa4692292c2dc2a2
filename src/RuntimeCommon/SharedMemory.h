#pragma once
// Zirk::ConstSharedMemory: a view of a named file mapping that another process made, opened by its name
// and mapped from offset 0 for a fixed number of bytes. UniqueHandle: the one owner of a Win32 handle.

#include "RuntimeCommon/NotNull.h"
#include "RuntimeCommon/Span.h"
#include "platform/GuardedCopy.h"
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
    const win32::ViewGuard* guard = nullptr;  // the view's, for the guarded copies
    bool writable = false;
};

// Always open and mapped from its making to its end; no lock and no copy of its own: callers reach the
// bytes under their own locks, while the other process writes them at any time. The other process may
// also cut the object short under the view: CopyOut and CopyIn survive that and report it; a plain access
// through Data() survives it too (the lost pages read as zeros) but reports nothing.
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

    // Copies `size` bytes from `offset` in the view to `destination`. False when the other process has cut
    // the object short under the view: the bytes it lost read as zeros, and every later copy of this view
    // fails too. Throws std::out_of_range for a range outside the view.
    bool CopyOut(std::size_t offset, void* destination, std::size_t size) const;
    // Copies `size` bytes from `source` to `offset` in a view opened with full access. False when the object
    // has been cut short under the view (what was written past the cut is lost). Throws std::out_of_range
    // for a range outside the view, std::logic_error for a read-only view.
    bool CopyIn(std::size_t offset, const void* source, std::size_t size) const;

    // Throws "Shared memory size mismatch for <name>: <expected>, <actual>" when actual < expected.
    void CheckSize(std::size_t expected, std::size_t actual) const;

    // Name, view and handle move together.
    void Swap(ConstSharedMemory& other) noexcept;

private:
    explicit ConstSharedMemory(std::unique_ptr<SharedMemoryData> data);

    NotNull<std::unique_ptr<SharedMemoryData>> data_;
};

}  // namespace Zirk
