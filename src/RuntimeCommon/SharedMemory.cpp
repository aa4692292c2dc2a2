#include "RuntimeCommon/SharedMemory.h"

#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/SystemUtils.h"
#include "platform/FileMappings.h"
#include "platform/Kernel.h"

#include <stdexcept>

void UniqueHandle::reset() noexcept {
    const win32::HANDLE handle = release();
    if (handle == nullptr || win32::CloseHandle(handle)) return;
    try {
        const std::string error = lastErrorText();
        LogLine(LogSeverity::Error, "Error closing handle: ") << error;
    } catch (...) {
        // the report itself failed; a close must not throw out of a destructor
    }
}

namespace Zirk {

ConstSharedMemory ConstSharedMemory::Open(const std::string& name, std::size_t size, bool readOnly) {
    // A throw below destroys the partly made state, which closes the handle.
    auto data = std::make_unique<SharedMemoryData>();
    data->name = name;
    const win32::DWORD access = readOnly ? win32::FILE_MAP_READ : win32::FILE_MAP_ALL_ACCESS;
    // The C string would end at an embedded NUL and name another mapping: refused as the stand-in refuses
    // any invalid name.
    if (name.find('\0') != std::string::npos)
        win32::SetLastError(win32::ERROR_INVALID_NAME);
    else
        data->mapping = UniqueHandle(win32::OpenFileMappingA(access, 0, name.c_str()));
    if (!data->mapping) makeErrorStream("OpenFileMapping ") << lastErrorText();

    if (!data->view.empty()) makeErrorStream("double mapping");
    // A count of 0 would map the whole object behind a view that says it has no bytes.
    void* address = nullptr;
    if (size == 0)
        win32::SetLastError(win32::ERROR_INVALID_PARAMETER);
    else
        address = win32::MapViewOfFile(data->mapping.get(), access, 0, 0, size);
    if (address == nullptr) makeErrorStream("MapViewOfFile: ") << lastErrorText();
    data->view = Span<std::uint8_t>(static_cast<const std::uint8_t*>(address), size);
    data->guard = win32::guardOfView(address);
    data->writable = !readOnly;

    LogLine(LogSeverity::Debug, "Opened shared memory at: ") << name << " " << size;
    return ConstSharedMemory(std::move(data));
}

ConstSharedMemory ConstSharedMemory::OpenReadOnly(const std::string& name, std::size_t size) {
    return Open(name, size, true);
}

ConstSharedMemory::ConstSharedMemory(std::unique_ptr<SharedMemoryData> data) : data_(std::move(data)) {}

// NotNull cannot be moved from (it would be left null), so the source gets a fresh empty state instead.
ConstSharedMemory::ConstSharedMemory(ConstSharedMemory&& other) : data_(std::make_unique<SharedMemoryData>()) {
    Swap(other);
}

ConstSharedMemory::~ConstSharedMemory() {
    SharedMemoryData& data = *data_;
    if (!data.mapping && data.view.empty()) return;  // moved from
    try {
        LogLine(LogSeverity::Debug, "Closing shared memory at: ") << data.name;
    } catch (...) {
        // the report itself failed; releasing goes on
    }
    if (data.mapping && data.view.data() != nullptr && !win32::UnmapViewOfFile(data.view.data())) {
        try {
            const std::string error = lastErrorText();
            LogLine(LogSeverity::Error, "UnmapViewOfFile(") << data.view.data() << ") " << ": " << error;
        } catch (...) {
            // the report itself failed; the handle is still closed below
        }
    }
    data.mapping.reset();
}

namespace {

[[noreturn]] void throwOutOfRange(const SharedMemoryData& data, std::size_t offset, std::size_t size) {
    throw std::out_of_range("Shared memory range outside the view of " + data.name + ": " + std::to_string(offset) +
                            " + " + std::to_string(size) + " of " + std::to_string(data.view.size()));
}

// On every record read: the message is made apart, so that the check itself stays a few instructions.
inline void checkRange(const SharedMemoryData& data, std::size_t offset, std::size_t size) {
    const auto length = static_cast<std::size_t>(data.view.size());
    if (data.guard == nullptr || offset > length || size > length - offset) throwOutOfRange(data, offset, size);
}

}  // namespace

bool ConstSharedMemory::CopyOut(std::size_t offset, void* destination, std::size_t size) const {
    const SharedMemoryData& data = *data_;
    checkRange(data, offset, size);
    return win32::copyFromView(*data.guard, destination, data.view.data() + offset, size);
}

bool ConstSharedMemory::CopyIn(std::size_t offset, const void* source, std::size_t size) const {
    const SharedMemoryData& data = *data_;
    checkRange(data, offset, size);
    if (!data.writable) throw std::logic_error("Shared memory " + data.name + " is read-only");
    return win32::copyToView(*data.guard, const_cast<std::uint8_t*>(data.view.data()) + offset, source, size);
}

void ConstSharedMemory::CheckSize(std::size_t expected, std::size_t actual) const {
    if (actual < expected)
        makeErrorStream("Shared memory size mismatch for ") << data_->name << ": " << expected << ", " << actual;
}

void ConstSharedMemory::Swap(ConstSharedMemory& other) noexcept {
    SharedMemoryData& mine = *data_;
    SharedMemoryData& theirs = *other.data_;
    mine.name.swap(theirs.name);
    std::swap(mine.view, theirs.view);
    mine.mapping.swap(theirs.mapping);
    std::swap(mine.guard, theirs.guard);
    std::swap(mine.writable, theirs.writable);
}

}  // namespace Zirk
