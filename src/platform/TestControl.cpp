#include "KernelObjects.h"

#include "platform/TestControl.h"

#include <map>
#include <mutex>

namespace win32 {
namespace {

struct Injection {
    DWORD error = 0;
    int remaining = 0;
};

struct Controls {
    std::mutex mutex;
    std::map<std::string, Injection, std::less<>> injections;
    std::map<std::string, unsigned long, std::less<>> counts;
};

Controls& controls() {
    static auto* c = new Controls;  // never destroyed: stand-ins run during static destruction too
    return *c;
}

}  // namespace

bool detail::injectedFailure(const char* call, DWORD* error) {
    auto& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    ++c.counts[call];
    auto it = c.injections.find(std::string_view(call));
    if (it == c.injections.end() || it->second.remaining <= 0) return false;
    *error = it->second.error;
    if (--it->second.remaining == 0) c.injections.erase(it);
    SetLastError(*error);
    return true;
}

void testing::failNextCalls(const std::string& call, DWORD error, int times) {
    auto& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.injections[call] = Injection{error, times};
}

void testing::clearInjectedFailures() {
    auto& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.injections.clear();
}

unsigned long testing::callCount(const std::string& call) {
    auto& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.counts.find(call);
    return it == c.counts.end() ? 0 : it->second;
}

}  // namespace win32
