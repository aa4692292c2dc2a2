#include "platform/Events.h"

#include "KernelObjects.h"
#include "NamedObjects.h"
#include "ObjectNames.h"
#include "PosixCalls.h"
#include "Utf.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The shared object and the protocol on its state word are a contract with peers in other processes and
// languages: docs/platform.md, "Named events", is our documentation of both.

namespace win32 {
namespace {

using Clock = detail::SteadyClock;  // CLOCK_MONOTONIC, the clock FUTEX_WAIT measures its time-out on

constexpr std::size_t kObjectSize = 64;
constexpr std::uint32_t kMagic = 0x5456455Au;  // the bytes "ZEVT"
constexpr std::uint32_t kVersion = 1;

constexpr std::size_t kMagicOffset = 0;
constexpr std::size_t kVersionOffset = 4;
constexpr std::size_t kStateOffset = 8;
constexpr std::size_t kDeadOffset = 16;

constexpr std::uint32_t kSignalled = 0x80000000u;
constexpr std::uint32_t kWaiterShift = 16;
constexpr std::uint32_t kWaiterUnit = 1u << kWaiterShift;
constexpr std::uint32_t kWaiterMask = 0x7FFF0000u;
constexpr std::uint32_t kTokenMask = 0x0000FFFFu;

// How long an opener keeps retrying while another process is creating or destroying the object, or holds
// its lock: a peer that keeps the rules does either only for a moment.
constexpr auto kAttachBudget = detail::kPeerLockBound;

std::uint32_t waiters(std::uint32_t state) { return (state & kWaiterMask) >> kWaiterShift; }
std::uint32_t tokens(std::uint32_t state) { return state & kTokenMask; }

std::uint32_t* field(void* base, std::size_t offset) {
    return reinterpret_cast<std::uint32_t*>(static_cast<char*>(base) + offset);
}
std::uint32_t load(const std::uint32_t* word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }
void store(std::uint32_t* word, std::uint32_t value) { __atomic_store_n(word, value, __ATOMIC_SEQ_CST); }
// On failure `expected` receives the current value.
bool exchange(std::uint32_t* word, std::uint32_t& expected, std::uint32_t desired) {
    return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Not FUTEX_PRIVATE_FLAG: the waiters are in other processes too.
void futexWait(std::uint32_t* word, std::uint32_t expected, const timespec* relative) {
    ::syscall(SYS_futex, word, FUTEX_WAIT, expected, relative, nullptr, 0);
}
void futexWakeAll(std::uint32_t* word) { ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

// A name open refuses is a bad name to the caller, not a bad argument.
DWORD errorOfErrno(int error) { return error == EINVAL ? ERROR_INVALID_NAME : detail::errorOfErrno(error); }

void* mapObject(int fd) {
    void* base = ::mmap(nullptr, kObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return base == MAP_FAILED ? nullptr : base;
}

void initialise(void* base, bool signalled) {
    store(field(base, kVersionOffset), kVersion);
    store(field(base, kStateOffset), signalled ? kSignalled : 0);
    store(field(base, kDeadOffset), 0);
    store(field(base, kMagicOffset), kMagic);  // last: an opener that sees the magic sees the rest
}

// The last holder's step, under LOCK_EX: marks the object dead for openers that joined it meanwhile, and
// removes the name, both only while the name still names this object. The mark is written with pwrite, which
// cannot fault on an object another process cut short.
void removeEventName(int fd, const std::string& posixName) {
    if (!detail::nameDenotes(fd, posixName)) return;
    const std::uint32_t dead = 1;
    (void)::pwrite(fd, &dead, sizeof dead, kDeadOffset);
    ::unlink(detail::objectPath(posixName).c_str());
}

// One handle's view of an event. A named event's handle owns its own descriptor of the shared object and
// holds a shared flock on it for as long as the handle lives; the holder that finds itself the last one
// marks the object dead and removes its name.
class EventObject : public detail::KernelObject {
public:
    EventObject(void* base, int fd, const std::string& posixName, DWORD access)
        : base_(base), fd_(fd), access_(access) {
        if (fd_ >= 0) detail::listHold(fd_, posixName, removeEventName);
    }

    // Released when the last user lets go, not at CloseHandle: a wait running on another thread keeps
    // the mapping it sleeps on.
    ~EventObject() override {
        detail::letGoOfHold(fd_);
        ::munmap(base_, kObjectSize);
    }

    std::uint32_t* state() const { return field(base_, kStateOffset); }
    DWORD access() const { return access_; }

private:
    void* base_;
    int fd_;  // -1 for an unnamed event
    DWORD access_;
};

// Owns a descriptor and mapping until they are handed to an EventObject.
struct Attachment {
    int fd = -1;
    void* base = nullptr;
    Attachment() = default;
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    ~Attachment() {
        if (base != nullptr) ::munmap(base, kObjectSize);
        if (fd >= 0) ::close(fd);
    }
    std::shared_ptr<EventObject> release(const std::string& posixName, DWORD access) {
        auto event = std::make_shared<EventObject>(base, fd, posixName, access);
        base = nullptr;
        fd = -1;
        return event;
    }
};

enum class Step { Done, Retry, Fail };

// The whole header of a new event, written before the object has a name: no one can see it half made.
int writeHeader(int fd, bool signalled) {
    std::uint32_t header[kObjectSize / 4] = {};
    header[kMagicOffset / 4] = kMagic;
    header[kVersionOffset / 4] = kVersion;
    header[kStateOffset / 4] = signalled ? kSignalled : 0;
    ssize_t written;
    do {
        written = ::pwrite(fd, header, sizeof header, 0);
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(sizeof header)) return 0;
    return written < 0 ? errno : ENOSPC;
}

// An object of size 0 is a creator between shm_open and its lock, for a moment; one made this long ago is a
// creator that died there.
constexpr auto kUnfinishedCreatorGone = std::chrono::minutes(1);

bool madeLongAgo(const struct stat& st) {
    const auto made = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    return std::chrono::system_clock::now() - made > kUnfinishedCreatorGone;
}

// The header words up to `dead`, read without a mapping, which a peer that cuts the object short would make
// fault. False when the object is shorter than an event.
bool readHeader(int fd, std::uint32_t (&words)[kDeadOffset / 4 + 1]) {
    return ::pread(fd, words, sizeof words, 0) == static_cast<ssize_t>(sizeof words);
}

// Joins an object that someone else made. It first asks whether anybody holds it: nobody does for an
// orphan (its last holder died, or two last holders closed at one instant), which is removed.
Step joinExisting(Attachment& a, const std::string& posixName, DWORD& error) {
    switch (detail::removeEventIfOrphan(a.fd, posixName, error)) {
    case detail::Orphan::Held: break;
    case detail::Orphan::Removed:
    case detail::Orphan::Unfinished: return Step::Retry;
    case detail::Orphan::Foreign: error = ERROR_INVALID_HANDLE; return Step::Fail;
    case detail::Orphan::Failed: return Step::Fail;
    }
    // Held by others: join them. Failing here means a closer or prober holds LOCK_EX for a moment.
    if (detail::flockRetrying(a.fd, LOCK_SH | LOCK_NB) != 0) return Step::Retry;
    // Its last holder removed it meanwhile, or the name was given to another object.
    if (!detail::nameDenotes(a.fd, posixName)) return Step::Retry;
    std::uint32_t header[kDeadOffset / 4 + 1] = {};
    if (!readHeader(a.fd, header) || header[kMagicOffset / 4] == 0) return Step::Retry;  // still being created
    if (header[kMagicOffset / 4] != kMagic || header[kVersionOffset / 4] != kVersion) {
        error = ERROR_INVALID_HANDLE;
        return Step::Fail;
    }
    // A last holder that was removing it died: once no one joins it, the next attempt removes it.
    if (header[kDeadOffset / 4] != 0) return Step::Retry;
    if ((a.base = mapObject(a.fd)) == nullptr) {
        error = errorOfErrno(errno);
        return Step::Fail;
    }
    return Step::Done;
}

// Creates (create) or opens the named object. `existed` tells which of the two happened.
std::shared_ptr<EventObject> attach(const std::string& posixName, bool create, bool signalled, DWORD access,
                                    bool& existed, DWORD& error) {
    detail::removeSomeOrphans();
    const auto deadline = Clock::now() + kAttachBudget;
    detail::RetryPause pause;
    for (bool first = true;; first = false) {
        if (!first) {
            if (Clock::now() > deadline) {
                error = ERROR_INVALID_HANDLE;
                return nullptr;
            }
            pause.sleep();
        }
        Attachment a;
        a.fd = detail::openObject(posixName, O_RDWR, error);
        if (a.fd >= 0) {
            const Step step = joinExisting(a, posixName, error);
            if (step == Step::Fail) return nullptr;
            if (step == Step::Done) {
                existed = true;
                return a.release(posixName, access);
            }
            continue;
        }
        if (error != ERROR_FILE_NOT_FOUND || !create) return nullptr;
        // Complete and mapped before it has its name, as a mapping is made.
        const auto fill = [&](int fd) {
            if (const int failure = writeHeader(fd, signalled); failure != 0) return failure;
            a.base = mapObject(fd);
            return a.base != nullptr ? 0 : errno;
        };
        detail::UniqueFd made;
        switch (detail::makeObject(posixName, fill, errorOfErrno, ERROR_INVALID_HANDLE, deadline, made, error)) {
        case detail::Made::Named:
            a.fd = made.release();
            existed = false;
            return a.release(posixName, access);
        case detail::Made::NameTaken: continue;  // made by another meanwhile: join it
        case detail::Made::Failed: return nullptr;
        }
    }
}

std::shared_ptr<EventObject> createUnnamed(bool signalled, DWORD& error) {
    void* base = ::mmap(nullptr, kObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        error = errorOfErrno(errno);
        return nullptr;
    }
    initialise(base, signalled);
    return std::make_shared<EventObject>(base, -1, std::string(), EVENT_ALL_ACCESS);
}

bool posixNameOf(LPCWSTR name, std::string& posixName, DWORD& error) {
    std::string narrow;
    if (!detail::utf16ToUtf8(std::u16string_view(name, detail::wideLength(name)), narrow)) {
        error = ERROR_INVALID_NAME;
        return false;
    }
    return detail::posixObjectName(detail::ObjectKind::Event, narrow, posixName, error);
}

HANDLE failHandle(DWORD error) {
    SetLastError(error);
    return nullptr;
}

BOOL failBool(DWORD error) {
    SetLastError(error);
    return 0;
}

// The event behind a handle opened with the given right, or null with the last error set.
std::shared_ptr<EventObject> eventWithRight(HANDLE handle, DWORD right) {
    auto event = detail::findHandleOf<EventObject>(handle);
    if (event && (event->access() & right) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return event;
}

// Leaves the waiter count after a wait that did not get a signal; takes a release granted meanwhile.
bool withdraw(std::uint32_t* state) {
    std::uint32_t current = load(state);
    for (;;) {
        if (tokens(current) > 0) {
            if (exchange(state, current, current - 1)) return true;
        } else if (exchange(state, current, current - kWaiterUnit)) {
            return false;
        }
    }
}

timespec remainingUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    const long long ns = left.count() > 0 ? left.count() : 0;
    timespec t{};
    t.tv_sec = static_cast<time_t>(ns / 1000000000);
    t.tv_nsec = static_cast<long>(ns % 1000000000);
    return t;
}

}  // namespace

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
    DWORD error = 0;
    if (detail::injectedFailure("InitializeSecurityDescriptor", &error)) return 0;
    if (descriptor == nullptr) return failBool(ERROR_INVALID_PARAMETER);
    if (revision != SECURITY_DESCRIPTOR_REVISION) return failBool(ERROR_UNKNOWN_REVISION);
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    *sd = SECURITY_DESCRIPTOR{};
    sd->Revision = static_cast<BYTE>(revision);
    return 1;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl, BOOL daclDefaulted) {
    DWORD error = 0;
    if (detail::injectedFailure("SetSecurityDescriptorDacl", &error)) return 0;
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) return failBool(ERROR_INVALID_SECURITY_DESCR);
    if (daclPresent && dacl != nullptr) return failBool(ERROR_INVALID_PARAMETER);
    sd->Control = static_cast<WORD>(sd->Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    if (daclPresent)
        sd->Control = static_cast<WORD>(sd->Control | SE_DACL_PRESENT | (daclDefaulted ? SE_DACL_DEFAULTED : 0));
    sd->Dacl = nullptr;
    return 1;
}

HANDLE CreateEventW(SECURITY_ATTRIBUTES* attributes, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    DWORD error = 0;
    if (detail::injectedFailure("CreateEventW", &error)) return nullptr;
    if (manualReset) return failHandle(ERROR_INVALID_PARAMETER);  // nothing here uses one
    if (attributes != nullptr && attributes->lpSecurityDescriptor != nullptr &&
        static_cast<const SECURITY_DESCRIPTOR*>(attributes->lpSecurityDescriptor)->Revision !=
            SECURITY_DESCRIPTOR_REVISION)
        return failHandle(ERROR_INVALID_SECURITY_DESCR);
    if (name == nullptr) {
        auto event = createUnnamed(initialState != 0, error);
        if (!event) return failHandle(error);
        SetLastError(ERROR_SUCCESS);
        return detail::addHandle(std::move(event));
    }
    std::string posixName;
    if (!posixNameOf(name, posixName, error)) return failHandle(error);
    bool existed = false;
    auto event = attach(posixName, true, initialState != 0, EVENT_ALL_ACCESS, existed, error);
    if (!event) return failHandle(error);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return detail::addHandle(std::move(event));
}

HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name) {
    (void)inheritHandle;  // descriptors are close-on-exec; nothing is inherited
    DWORD error = 0;
    if (detail::injectedFailure("OpenEventW", &error)) return nullptr;
    if (name == nullptr) return failHandle(ERROR_INVALID_PARAMETER);
    std::string posixName;
    if (!posixNameOf(name, posixName, error)) return failHandle(error);
    bool existed = false;
    auto event = attach(posixName, false, false, desiredAccess, existed, error);
    if (!event) return failHandle(error);
    return detail::addHandle(std::move(event));
}

BOOL SetEvent(HANDLE handle) {
    DWORD error = 0;
    if (detail::injectedFailure("SetEvent", &error)) return 0;
    auto event = eventWithRight(handle, EVENT_MODIFY_STATE);
    if (!event) return 0;
    std::uint32_t* state = event->state();
    std::uint32_t current = load(state);
    for (;;) {
        if (waiters(current) > 0) {
            // Release one blocked waiter: it becomes a token that exactly one waiter takes.
            if (exchange(state, current, current - kWaiterUnit + 1)) {
                futexWakeAll(state);
                return 1;
            }
        } else if ((current & kSignalled) != 0 || exchange(state, current, current | kSignalled)) {
            return 1;
        }
    }
}

BOOL ResetEvent(HANDLE handle) {
    DWORD error = 0;
    if (detail::injectedFailure("ResetEvent", &error)) return 0;
    auto event = eventWithRight(handle, EVENT_MODIFY_STATE);
    if (!event) return 0;
    // Tokens stay: a waiter released by a set just before keeps its release (pulse).
    __atomic_fetch_and(event->state(), ~kSignalled, __ATOMIC_SEQ_CST);
    return 1;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    const auto start = Clock::now();
    DWORD error = 0;
    if (detail::injectedFailure("WaitForSingleObject", &error)) return WAIT_FAILED;
    auto event = eventWithRight(handle, SYNCHRONIZE);
    if (!event) return WAIT_FAILED;
    std::uint32_t* state = event->state();

    // Take the signal if it is there; otherwise register as a waiter (a poll never does).
    std::uint32_t current = load(state);
    for (;;) {
        if ((current & kSignalled) != 0) {
            if (exchange(state, current, current & ~kSignalled)) return WAIT_OBJECT_0;
            continue;
        }
        if (milliseconds == 0) return WAIT_TIMEOUT;
        if (waiters(current) == waiters(kWaiterMask)) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return WAIT_FAILED;
        }
        if (exchange(state, current, current + kWaiterUnit)) break;
    }

    const std::optional<Clock::time_point> deadline =
        milliseconds == INFINITE ? std::nullopt
                                 : std::optional<Clock::time_point>(start + std::chrono::milliseconds(milliseconds));
    for (;;) {
        current = load(state);
        if (tokens(current) > 0) {
            if (exchange(state, current, current - 1)) return WAIT_OBJECT_0;
            continue;
        }
        if (deadline && Clock::now() >= *deadline) return withdraw(state) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        timespec left{};
        if (deadline) left = remainingUntil(*deadline);
        errno = 0;
        futexWait(state, current, deadline ? &left : nullptr);
        if (errno != 0 && errno != EINTR && errno != EAGAIN && errno != ETIMEDOUT) {
            if (withdraw(state)) return WAIT_OBJECT_0;
            SetLastError(ERROR_GEN_FAILURE);
            return WAIT_FAILED;
        }
    }
}

detail::Orphan detail::removeEventIfOrphan(int fd, const std::string& posixName, DWORD& error) {
    if (flockRetrying(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return Orphan::Held;
        error = win32::errorOfErrno(errno);
        return Orphan::Failed;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = win32::errorOfErrno(errno);
        return Orphan::Failed;
    }
    if (st.st_size == 0) {
        if (!madeLongAgo(st)) return Orphan::Unfinished;
        removeNameOf(fd, posixName);  // no header to mark
        return Orphan::Removed;
    }
    // Any other short size, or another header, is not one of ours. A header that never got its magic is a
    // creator that died, and one marked dead a last holder that died while removing it: both go, as an
    // object whose holders all died does.
    std::uint32_t header[kDeadOffset / 4 + 1] = {};
    if (static_cast<std::size_t>(st.st_size) < kObjectSize || !readHeader(fd, header)) return Orphan::Foreign;
    const std::uint32_t magic = header[kMagicOffset / 4];
    if (magic != 0 && (magic != kMagic || header[kVersionOffset / 4] != kVersion)) return Orphan::Foreign;
    removeEventName(fd, posixName);
    return Orphan::Removed;
}

}  // namespace win32
