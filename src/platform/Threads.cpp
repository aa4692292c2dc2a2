#include "platform/Threads.h"

#include "platform/Forks.h"
#include "platform/TestControl.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <linux/membarrier.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace win32 {
namespace {

constexpr std::size_t kKernelNameBytes = 15;

struct NameRegistry {
    std::mutex mutex;
    std::map<long, std::string> names;  // by kernel thread id
};

NameRegistry& registry() {
    static auto* r = new NameRegistry;  // never destroyed: threads may end during exit
    return *r;
}

// Forgets the thread's name when the thread ends.
struct ThreadNameSlot {
    std::string name;
    long tid = 0;
    ~ThreadNameSlot() {
        if (tid == 0) return;
        auto& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.names.erase(tid);
    }
};
thread_local ThreadNameSlot currentName;

// A child of fork has only the thread that forked, under a thread id of its own: the names of the parent's
// other threads are not the child's.
void threadNamesInChild() {
    auto& r = registry();
    r.names.clear();
    if (currentName.tid == 0) return;
    currentName.tid = static_cast<long>(::syscall(SYS_gettid));
    r.names[currentName.tid] = currentName.name;
}

const bool threadNamesTakePartInForks = detail::takePartInForks(
    {detail::ForkOrder::ThreadNames, &registry().mutex, false, nullptr, nullptr, threadNamesInChild});

// Cut to the kernel's limit without splitting a UTF-8 sequence.
std::string kernelName(const std::string& name) {
    if (name.size() <= kKernelNameBytes) return name;
    std::size_t cut = kKernelNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut);
}

void nameCallingThread(const char* name) {
    currentName.name = name != nullptr ? name : "";
    currentName.tid = static_cast<long>(::syscall(SYS_gettid));
    {
        auto& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.names[currentName.tid] = currentName.name;
    }
    ::pthread_setname_np(::pthread_self(), kernelName(currentName.name).c_str());
}

}  // namespace

void RaiseException(DWORD code, DWORD flags, DWORD argumentCount, const ULONG_PTR* arguments) {
    (void)flags;
    if (code == MS_VC_EXCEPTION && argumentCount == 3 && arguments != nullptr) {
        const auto* info = reinterpret_cast<const THREADNAME_INFO*>(arguments);
        // Naming another thread than the caller is left to a debugger; only the caller is named here.
        if (info->dwType == 0x1000 && info->dwThreadID == 0xFFFFFFFFu) nameCallingThread(info->szName);
        return;
    }
    std::fprintf(stderr, "unhandled exception 0x%08X\n", static_cast<unsigned>(code));
    std::abort();
}

namespace {

long membarrier(int command) { return ::syscall(SYS_membarrier, command, 0, 0); }

// The flush by page protection, one at a time.
std::mutex protectionFlushMutex;
const bool protectionFlushTakesPartInForks =
    detail::takePartInForks({detail::ForkOrder::BarrierPage, &protectionFlushMutex});

// Where the kernel refuses membarrier (an old kernel, a sandbox's filter): taking write access away from a
// present page of the process makes the kernel interrupt, for the flush of that translation, every
// processor that may be running a thread of the process, and an interrupt orders that processor's memory
// accesses as a full barrier does. That holds where translations are flushed by interrupts, as on x86.
// Constant-initialised and never destroyed (flushes may run during exit).
class ProtectionFlush {
public:
    void flush() {
        const std::size_t size = pageSize();
        volatile unsigned char* page = pageMadeOnce(size);
        std::lock_guard<std::mutex> lock(protectionFlushMutex);
        ::mprotect(const_cast<unsigned char*>(page), size, PROT_READ | PROT_WRITE);
        page[0] = static_cast<unsigned char>(page[0] + 1);
        ::mprotect(const_cast<unsigned char*>(page), size, PROT_NONE);
    }

private:
    static std::size_t pageSize() {
        const long page = ::sysconf(_SC_PAGESIZE);
        if (page > 0) return static_cast<std::size_t>(page);
        std::fprintf(stderr, "FlushProcessWriteBuffers: no page size\n");
        std::abort();
    }

    // Made by the first flush without a lock or guard, which a fork while another thread makes it would
    // leave the child waiting on for ever; of pages made at once, one is kept and the others unmapped.
    unsigned char* pageMadeOnce(std::size_t size) {
        unsigned char* page = page_.load(std::memory_order_acquire);
        if (page != nullptr) return page;
        void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            std::fprintf(stderr, "FlushProcessWriteBuffers: no page to flush with\n");
            std::abort();
        }
        ::mlock(mapped, size);  // kept present where allowed; the write in flush makes it present anyway
        if (page_.compare_exchange_strong(page, static_cast<unsigned char*>(mapped), std::memory_order_acq_rel))
            return static_cast<unsigned char*>(mapped);
        ::munmap(mapped, size);
        return page;
    }

    std::atomic<unsigned char*> page_{nullptr};
};
ProtectionFlush protectionFlush;

enum class FlushKind { Private, Global, Protection };

FlushKind chooseFlush() {
    // The expedited barrier needs the process's registration, made once (a child of fork inherits it).
    if (membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0) return FlushKind::Private;
    const long supported = membarrier(MEMBARRIER_CMD_QUERY);
    if (supported > 0 && (supported & MEMBARRIER_CMD_GLOBAL) != 0) return FlushKind::Global;
    return FlushKind::Protection;
}

// Chosen by the first flush, without a guard: a child of fork whose parent had another thread inside the
// choice would wait for that thread for ever on a function-local static's. Threads that choose at once
// each register, which does no harm.
constexpr int kNotChosen = -1;
std::atomic<int> chosenFlush{kNotChosen};

FlushKind flushKind() {
    int kind = chosenFlush.load(std::memory_order_acquire);
    if (kind == kNotChosen) {
        kind = static_cast<int>(chooseFlush());
        chosenFlush.store(kind, std::memory_order_release);
    }
    return static_cast<FlushKind>(kind);
}

}  // namespace

void FlushProcessWriteBuffers() {
    switch (flushKind()) {
    case FlushKind::Private:
        if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return;
        break;
    case FlushKind::Global:
        if (membarrier(MEMBARRIER_CMD_GLOBAL) == 0) return;
        break;
    case FlushKind::Protection: break;
    }
    protectionFlush.flush();
}

std::string testing::currentThreadFullName() { return currentName.name; }

std::vector<std::string> testing::namedThreadFullNames() {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<std::string> names;
    for (const auto& [tid, name] : r.names) names.push_back(name);
    return names;
}

}  // namespace win32
