#include "platform/Threads.h"

#include "platform/TestControl.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string>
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

std::string testing::currentThreadFullName() { return currentName.name; }

std::vector<std::string> testing::namedThreadFullNames() {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<std::string> names;
    for (const auto& [tid, name] : r.names) names.push_back(name);
    return names;
}

}  // namespace win32
