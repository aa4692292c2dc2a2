// The guards of the views, the SIGBUS handler that repairs a view whose object was cut short, and the
// guarded copies.
//
// The handler may run at any instruction of any thread, so it takes no lock, allocates nothing and touches
// no thread-local variable (the first touch of one on a thread, in a library loaded with dlopen, can
// allocate). It searches a fixed table of guards with atomic loads. A guard's fields are written before its
// live bit is set (release) and only changed again after the view was unmapped, which waits for every
// handler that is working on the guard (counted in its state word) to leave.

#include "ViewGuards.h"

#include "platform/Forks.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace win32 {

struct ViewGuard {
    std::atomic<std::uintptr_t> base{0};  // 0: a free guard
    std::atomic<std::size_t> length{0};
    std::atomic<int> protection{0};
    // Set by the handler, never cleared while the view lives. Mutable: a write copy reads it with a
    // read-modify-write, the one way to order a load after earlier stores that the thread sanitizer models.
    mutable std::atomic<std::uint32_t> damaged{0};
    // kLive while the view may be repaired, plus one for every handler working on the guard right now.
    std::atomic<std::uint32_t> state{0};
};

namespace {

constexpr std::uint32_t kLive = 0x80000000u;

// Constant-initialised, so the handler can read them whenever it runs.
ViewGuard guards[detail::kMaxGuardedViews];
std::atomic<std::size_t> guardsUsed{0};  // no guard at or above this index was ever taken
std::atomic<std::uintptr_t> pageMask{0};
std::mutex guardsMutex;  // taking and freeing guards, installing the handler; never taken by the handler
bool handlerInstalled = false;  // under guardsMutex

// The disposition that was in force when the handler was installed; written once, before previousKnown.
struct sigaction previousAction;
std::atomic<bool> previousKnown{false};
// A previous handler installed with SA_RESETHAND has run: the default disposition takes its place.
std::atomic<bool> previousReset{false};

std::uintptr_t pageEnd(std::uintptr_t address, std::uintptr_t mask) { return (address + mask) & ~mask; }

// Maps zero pages, with the view's protection, from the faulting page to the end of the live view that
// holds `address`, and marks the view damaged. False when no live view holds it or the mapping failed.
bool repairView(std::uintptr_t address) {
    const std::uintptr_t mask = pageMask.load(std::memory_order_relaxed);
    const std::size_t used = guardsUsed.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < used; ++i) {
        ViewGuard& guard = guards[i];
        const std::uintptr_t base = guard.base.load(std::memory_order_relaxed);
        if (base == 0 || address < base ||
            address >= pageEnd(base + guard.length.load(std::memory_order_relaxed), mask))
            continue;
        // Counted in the state word, the handler keeps the view from being unmapped (and its guard from
        // being reused) until it leaves; the fields read below are then those of a live view.
        const std::uint32_t seen = guard.state.fetch_add(1, std::memory_order_acq_rel);
        bool repaired = false;
        const std::uintptr_t end = pageEnd(base + guard.length.load(std::memory_order_relaxed), mask);
        if ((seen & kLive) != 0 && guard.base.load(std::memory_order_relaxed) == base && address < end) {
            // Marked before the zero pages appear: a thread that reads them without faulting itself finds
            // the mark when it checks after its copy.
            guard.damaged.store(1, std::memory_order_seq_cst);
            // The system call itself rather than mmap: a sanitizer's mmap would count the new pages as
            // written by this thread, and every reader that did not fault as racing with it.
            const std::uintptr_t page = address & ~mask;
            repaired = ::syscall(SYS_mmap, page, end - page,
                                 static_cast<long>(guard.protection.load(std::memory_order_relaxed)),
                                 static_cast<long>(MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED), -1L, 0L) != -1;
        }
        guard.state.fetch_sub(1, std::memory_order_release);
        if (repaired) return true;
    }
    return false;
}

// Runs the previous handler as the kernel would have run it: with its mask added, without SIGBUS blocked
// under SA_NODEFER, and only once under SA_RESETHAND.
template <class Call>
void runPrevious(int signal, Call call) {
    if ((previousAction.sa_flags & SA_RESETHAND) != 0) previousReset.store(true, std::memory_order_relaxed);
    sigset_t old;
    ::pthread_sigmask(SIG_BLOCK, &previousAction.sa_mask, &old);
    if ((previousAction.sa_flags & SA_NODEFER) != 0) {
        sigset_t self;
        sigemptyset(&self);
        sigaddset(&self, signal);
        ::pthread_sigmask(SIG_UNBLOCK, &self, nullptr);
    }
    call();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// A SIGBUS that is not the library's goes where it would have gone without the library.
void chain(int signal, siginfo_t* info, void* context) {
    const bool known = previousKnown.load(std::memory_order_acquire) &&
                       !previousReset.load(std::memory_order_relaxed);
    if (known && (previousAction.sa_flags & SA_SIGINFO) != 0) {
        runPrevious(signal, [&] { previousAction.sa_sigaction(signal, info, context); });
        return;
    }
    const auto handler = known ? previousAction.sa_handler : SIG_DFL;
    // Sent by a process (kill, sigqueue), not raised by an access: returning does not bring it back.
    const bool sent = info->si_code <= 0;
    if (handler == SIG_IGN && sent) return;
    if (handler == SIG_DFL || handler == SIG_IGN) {
        // The kernel never lets a faulting access be ignored either.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(signal, &fallback, nullptr);
        // Blocked until this handler returns; a faulting access simply runs again. Either ends the process.
        if (sent) ::raise(signal);
        return;
    }
    runPrevious(signal, [&] { handler(signal); });
}

void onSigbus(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    // Only an access past the end of the object behind a mapping is a cut object; a sent signal's si_addr
    // means nothing.
    if (info->si_code != BUS_ADRERR || !repairView(reinterpret_cast<std::uintptr_t>(info->si_addr)))
        chain(signal, info, context);
    errno = savedErrno;
}

// A child of fork has one thread: a handler counted on another thread of the parent never leaves in the
// child, and would keep the child's unmapping of that view waiting for ever.
void forgetHandlersInChild() {
    const std::size_t used = guardsUsed.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < used; ++i) guards[i].state.fetch_and(kLive, std::memory_order_relaxed);
}

const bool guardsTakePartInForks = detail::takePartInForks(
    {detail::ForkOrder::Guards, &guardsMutex, false, nullptr, nullptr, forgetHandlersInChild});

// Under guardsMutex. Once per process, before the first view is handed out.
bool installHandler() {
    if (handlerInstalled) return true;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return false;
    pageMask.store(static_cast<std::uintptr_t>(page) - 1, std::memory_order_relaxed);
    if (::sigaction(SIGBUS, nullptr, &previousAction) != 0) return false;
    previousKnown.store(true, std::memory_order_release);
    struct sigaction ours {};
    ours.sa_sigaction = onSigbus;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&ours.sa_mask);
    if (::sigaction(SIGBUS, &ours, nullptr) != 0) return false;
    handlerInstalled = true;
    return true;
}

bool inside(const ViewGuard& view, const void* start, std::size_t bytes) {
    const std::uintptr_t base = view.base.load(std::memory_order_relaxed);
    const std::size_t length = view.length.load(std::memory_order_relaxed);
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    return base != 0 && address >= base && bytes <= length && address - base <= length - bytes;
}

}  // namespace

ViewGuard* detail::guardView(void* base, std::size_t length, int protection) {
    std::lock_guard<std::mutex> lock(guardsMutex);
    if (!installHandler()) return nullptr;
    for (std::size_t i = 0; i < kMaxGuardedViews; ++i) {
        ViewGuard& guard = guards[i];
        if (guard.base.load(std::memory_order_relaxed) != 0) continue;
        guard.length.store(length, std::memory_order_relaxed);
        guard.protection.store(protection, std::memory_order_relaxed);
        guard.damaged.store(0, std::memory_order_relaxed);
        guard.base.store(reinterpret_cast<std::uintptr_t>(base), std::memory_order_relaxed);
        // Not a store: a handler passing through the free guard may have counted itself in the state word.
        guard.state.fetch_or(kLive, std::memory_order_release);
        if (i >= guardsUsed.load(std::memory_order_relaxed)) guardsUsed.store(i + 1, std::memory_order_release);
        return &guard;
    }
    return nullptr;
}

void detail::unmapGuardedView(ViewGuard& guard) {
    // No handler starts on the view from here on, and one already working on it finishes first, so that its
    // zero pages never land on whatever is mapped at that address next.
    guard.state.fetch_and(~kLive, std::memory_order_acq_rel);
    while ((guard.state.load(std::memory_order_acquire) & ~kLive) != 0) ::sched_yield();
    ::munmap(reinterpret_cast<void*>(guard.base.load(std::memory_order_relaxed)),
             guard.length.load(std::memory_order_relaxed));
    std::lock_guard<std::mutex> lock(guardsMutex);
    guard.length.store(0, std::memory_order_relaxed);
    guard.base.store(0, std::memory_order_relaxed);
}

bool copyFromView(const ViewGuard& view, void* destination, const void* source, std::size_t bytes) {
    if (!inside(view, source, bytes)) return false;
    std::memcpy(destination, source, bytes);
    // The mark is read after the last byte of the copy. x86 does not reorder a load with earlier loads, so
    // keeping the compiler from moving it is enough there; elsewhere an acquire fence does it.
#if defined(__x86_64__) || defined(__i386__)
    std::atomic_signal_fence(std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
    return view.damaged.load(std::memory_order_relaxed) == 0;
}

bool copyToView(const ViewGuard& view, void* destination, const void* source, std::size_t bytes) {
    if ((view.protection.load(std::memory_order_relaxed) & PROT_WRITE) == 0 || !inside(view, destination, bytes))
        return false;
    std::memcpy(destination, source, bytes);
    return viewIntact(view);
}

bool viewIntact(const ViewGuard& view) {
    // A load may pass earlier stores; a sequentially consistent read-modify-write may not.
    return view.damaged.fetch_or(0, std::memory_order_seq_cst) == 0;
}

}  // namespace win32
