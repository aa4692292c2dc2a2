#include "platform/FileMappings.h"

#include "KernelObjects.h"
#include "NamedObjects.h"
#include "ObjectNames.h"
#include "PosixCalls.h"
#include "ViewGuards.h"

#include "platform/Forks.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace win32 {
namespace {

// An object can vanish between being found and being held (its last holder just left); a few retries
// settle that, and only a name that keeps being removed and re-made runs out of them.
constexpr int kAttempts = 16;

// The objects live in memory (/dev/shm): running out of room there is running out of memory.
DWORD errorOfErrno(int error) {
    switch (error) {
    case ENOSPC:
    case EFBIG: return ERROR_NOT_ENOUGH_MEMORY;
    default: return detail::errorOfErrno(error);
    }
}

// One holder of a shared-memory object (a handle or a view): a descriptor of its own, with a shared flock
// on it for as long as the holder lives. Whoever lets go last removes the name.
class Hold {
public:
    Hold() = default;
    Hold(int fd, std::string posixName) : fd_(fd), posixName_(std::move(posixName)) {
        if (!posixName_.empty()) detail::listHold(fd_, posixName_, detail::removeNameOf);
    }
    Hold(Hold&& other) noexcept : fd_(std::exchange(other.fd_, -1)), posixName_(std::move(other.posixName_)) {}
    Hold& operator=(Hold&& other) noexcept {
        if (this != &other) {
            release();
            fd_ = std::exchange(other.fd_, -1);
            posixName_ = std::move(other.posixName_);
        }
        return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    int fd() const { return fd_; }
    const std::string& posixName() const { return posixName_; }

    void release() {
        if (fd_ < 0) return;
        if (posixName_.empty())
            ::close(fd_);
        else
            detail::letGoOfHold(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::string posixName_;  // empty for a private mapping
};

class MappingObject : public detail::KernelObject {
public:
    MappingObject(Hold hold, bool readable, bool writable)
        : hold_(std::move(hold)), readable_(readable), writable_(writable) {}
    const Hold& hold() const { return hold_; }
    bool readable() const { return readable_; }
    bool writable() const { return writable_; }

private:
    // Released with the last user of the object, not at CloseHandle, so that a MapViewOfFile running on
    // another thread never sees the descriptor reused.
    Hold hold_;
    bool readable_;
    bool writable_;
};

struct View {
    Hold hold;
    ViewGuard* guard = nullptr;  // unmaps the view
};

struct ViewTable {
    std::mutex mutex;
    std::map<const void*, View> views;
};

// Never destroyed, like the handle table.
ViewTable& viewTable() {
    static auto* table = new ViewTable;
    return *table;
}

const bool viewsTakePartInForks = detail::takePartInForks({detail::ForkOrder::Views, &viewTable().mutex});

HANDLE fail(DWORD error) {
    SetLastError(error);
    return nullptr;
}

enum class Found { Held, Missing, Failed };

// Takes the shared lock on an object just opened by name. Missing when the object has no live holder: a
// last holder removed it after we opened it, or every holder died without removing it, which is then done
// here in their place. A live object always has a holder: its creator locks it before giving it a name.
Found holdOpened(detail::UniqueFd fd, const std::string& posixName, detail::SteadyClock::time_point deadline,
                 Hold& hold, DWORD& error) {
    switch (detail::removeMappingIfOrphan(fd.get(), posixName, error)) {
    case detail::Orphan::Held: break;
    case detail::Orphan::Failed: return Found::Failed;
    case detail::Orphan::Removed:
    case detail::Orphan::Unfinished:
    case detail::Orphan::Foreign: return Found::Missing;
    }
    // Waits out a last holder's exclusive lock, but not a peer that keeps it: the caller fails instead.
    if (detail::flockUntil(fd.get(), LOCK_SH, deadline) != 0) {
        error = detail::errorOfLockWait(errno);
        return Found::Failed;
    }
    // Waited out a last holder's exclusive lock: it removed the name meanwhile (or the name was given to
    // another object, which the next attempt finds).
    if (!detail::nameDenotes(fd.get(), posixName)) return Found::Missing;
    hold = Hold(fd.release(), posixName);
    return Found::Held;
}

Found openNamed(const std::string& posixName, bool writable, detail::SteadyClock::time_point deadline, Hold& hold,
                DWORD& error) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        detail::UniqueFd fd(detail::openObject(posixName, writable ? O_RDWR : O_RDONLY, error));
        if (fd.get() < 0) return error == ERROR_FILE_NOT_FOUND ? Found::Missing : Found::Failed;
        const Found found = holdOpened(std::move(fd), posixName, deadline, hold, error);
        if (found != Found::Missing) return found;
    }
    return Found::Missing;
}

// Makes a complete object (size reserved, shared lock taken) and gives it the name in one step. Missing when
// the name was taken meanwhile; a private mapping (empty name) is never linked.
Found createObject(const std::string& posixName, std::uint64_t size, detail::SteadyClock::time_point deadline,
                   Hold& hold, DWORD& error) {
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        return Found::Failed;
    }
    // Reserved now, as Windows commits a paging-file section: a full /dev/shm fails here instead of
    // raising SIGBUS at some later write.
    const auto reserve = [size](int fd) { return ::posix_fallocate(fd, 0, static_cast<off_t>(size)); };
    detail::UniqueFd fd;
    switch (detail::makeObject(posixName, reserve, errorOfErrno, ERROR_LOCK_VIOLATION, deadline, fd, error)) {
    case detail::Made::Named: hold = Hold(fd.release(), posixName); return Found::Held;
    case detail::Made::NameTaken: return Found::Missing;
    case detail::Made::Failed: break;
    }
    return Found::Failed;
}

}  // namespace

HANDLE CreateFileMappingA(HANDLE file, void* securityAttributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, const char* name) {
    (void)securityAttributes;
    DWORD error = 0;
    if (detail::injectedFailure("CreateFileMappingA", &error)) return nullptr;
    if (file != INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
    const std::uint64_t size = (std::uint64_t{maximumSizeHigh} << 32) | maximumSizeLow;
    if ((protect != PAGE_READONLY && protect != PAGE_READWRITE) || size == 0) return fail(ERROR_INVALID_PARAMETER);
    const bool writable = protect == PAGE_READWRITE;

    std::string posixName;
    if (name != nullptr && *name != '\0' &&
        !detail::posixObjectName(detail::ObjectKind::FileMapping, name, posixName, error))
        return fail(error);

    if (!posixName.empty()) detail::removeSomeOrphans();
    const auto deadline = detail::SteadyClock::now() + detail::kPeerLockBound;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        Hold hold;
        Found found = posixName.empty() ? Found::Missing : openNamed(posixName, writable, deadline, hold, error);
        bool existed = found == Found::Held;
        if (found == Found::Missing) found = createObject(posixName, size, deadline, hold, error);
        if (found == Found::Failed) return fail(error);
        if (found == Found::Held) {
            HANDLE handle = detail::addHandle(std::make_shared<MappingObject>(std::move(hold), true, writable));
            SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
            return handle;
        }
    }
    return fail(ERROR_GEN_FAILURE);
}

HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL inheritHandle, const char* name) {
    (void)inheritHandle;
    DWORD error = 0;
    if (detail::injectedFailure("OpenFileMappingA", &error)) return nullptr;
    if (name == nullptr || (desiredAccess & ~FILE_MAP_ALL_ACCESS) != 0) return fail(ERROR_INVALID_PARAMETER);
    std::string posixName;
    if (!detail::posixObjectName(detail::ObjectKind::FileMapping, name, posixName, error)) return fail(error);

    detail::removeSomeOrphans();
    const bool writable = (desiredAccess & FILE_MAP_WRITE) != 0;
    const bool readable = writable || (desiredAccess & FILE_MAP_READ) != 0;
    Hold hold;
    switch (openNamed(posixName, writable, detail::SteadyClock::now() + detail::kPeerLockBound, hold, error)) {
    case Found::Held: return detail::addHandle(std::make_shared<MappingObject>(std::move(hold), readable, writable));
    case Found::Missing: return fail(ERROR_FILE_NOT_FOUND);
    case Found::Failed: break;
    }
    return fail(error);
}

void* MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                    std::size_t bytesToMap) {
    const auto deadline = detail::SteadyClock::now() + detail::kPeerLockBound;
    DWORD error = 0;
    if (detail::injectedFailure("MapViewOfFile", &error)) return nullptr;
    auto object = detail::findHandleOf<MappingObject>(mapping);
    if (!object) return nullptr;
    if ((desiredAccess & ~FILE_MAP_ALL_ACCESS) != 0 || (desiredAccess & (FILE_MAP_READ | FILE_MAP_WRITE)) == 0)
        return fail(ERROR_INVALID_PARAMETER);
    const bool writes = (desiredAccess & FILE_MAP_WRITE) != 0;
    if (!object->readable() || (writes && !object->writable())) return fail(ERROR_ACCESS_DENIED);
    const std::uint64_t offset = (std::uint64_t{offsetHigh} << 32) | offsetLow;
    if (offset % ALLOCATION_GRANULARITY != 0) return fail(ERROR_MAPPED_ALIGNMENT);

    // mmap maps past the end of a short object without complaint and the reader gets SIGBUS later;
    // Windows refuses such a view at once.
    struct stat st {};
    if (::fstat(object->hold().fd(), &st) != 0) return fail(errorOfErrno(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (offset >= size || bytesToMap > size - offset) return fail(ERROR_ACCESS_DENIED);
    const std::size_t length = bytesToMap != 0 ? bytesToMap : static_cast<std::size_t>(size - offset);

    // A descriptor of the view's own, so that the view holds the object after its handle is closed.
    const int fd = detail::reopenObject(object->hold().fd(), writes ? O_RDWR : O_RDONLY, error);
    if (fd < 0) return fail(error);
    Hold hold(fd, object->hold().posixName());
    // The handle's own lock keeps every holder that keeps the rules from locking exclusively, so this never
    // waits for them; a process that shares the handle's open file description (a forked child) can still
    // turn that lock exclusive, and is not waited for past the bound.
    if (detail::flockUntil(fd, LOCK_SH, deadline) != 0) return fail(detail::errorOfLockWait(errno));
    const int protection = PROT_READ | (writes ? PROT_WRITE : 0);
    void* address = ::mmap(nullptr, length, protection, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (address == MAP_FAILED) return fail(errorOfErrno(errno));
    // Guarded from the start: the object can be cut short under the view at any time.
    ViewGuard* guard = detail::guardView(address, length, protection);
    if (guard == nullptr) {
        ::munmap(address, length);
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }

    auto& table = viewTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.views.emplace(address, View{std::move(hold), guard});
    return address;
}

BOOL UnmapViewOfFile(const void* address) {
    DWORD injected = 0;
    const bool failInjected = detail::injectedFailure("UnmapViewOfFile", &injected);
    View view;
    bool found = false;
    {
        auto& table = viewTable();
        std::lock_guard<std::mutex> lock(table.mutex);
        auto it = table.views.find(address);
        if (it != table.views.end()) {
            view = std::move(it->second);
            table.views.erase(it);
            found = true;
        }
    }
    if (!found) {
        SetLastError(failInjected ? injected : ERROR_INVALID_ADDRESS);
        return 0;
    }
    detail::unmapGuardedView(*view.guard);
    view.hold.release();
    // As with CloseHandle, an injected failure still releases, so a test of a caller's error path sees
    // no leak the caller did not make.
    if (failInjected) {
        SetLastError(injected);
        return 0;
    }
    return 1;
}

const ViewGuard* guardOfView(const void* viewStart) {
    auto& table = viewTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.views.find(viewStart);
    return it == table.views.end() ? nullptr : it->second.guard;
}

std::size_t testing::mappedViewCount() {
    auto& table = viewTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.views.size();
}

detail::Orphan detail::removeMappingIfOrphan(int fd, const std::string& posixName, DWORD& error) {
    // No holder: its holders died without removing it (a live object always has a holder, since its
    // creator locks it before giving it a name).
    if (flockRetrying(fd, LOCK_EX | LOCK_NB) == 0) {
        removeNameOf(fd, posixName);
        return Orphan::Removed;
    }
    if (errno == EWOULDBLOCK) return Orphan::Held;
    error = win32::errorOfErrno(errno);
    return Orphan::Failed;
}

}  // namespace win32
