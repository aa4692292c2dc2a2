#include "headset/ZKLHeadset.h"

#include "platform/Forks.h"

#include <condition_variable>
#include <map>

namespace Zirk {
namespace {

// Never destroyed: headsets may be deleted during process exit.
Util::Exclusive<std::set<IZKLHeadset*>>& registry() {
    static auto* live = new Util::Exclusive<std::set<IZKLHeadset*>>();
    return *live;
}

// The pins of each pinned headset. A pin is taken while the registry's lock is held and the headset is in
// it, so once a headset has left the registry its count only falls.
struct Pins {
    std::mutex mutex;
    std::condition_variable released;
    std::map<IZKLHeadset*, std::size_t> counts;
};

Pins& pins() {
    static auto* all = new Pins();
    return *all;
}

// A child of fork starts with none: the parent's headsets are served by threads the child does not have,
// and their pins and waits were the parent's threads'. Both are made while the library loads, so that no
// fork finds one half made.
const bool headsetRegistryTakesPartInForks =
    (registry(), pins(), win32::detail::renewInEveryChild(win32::detail::ForkOrder::HeadsetRegistry, [] {
         win32::detail::renewInChild(registry());
         win32::detail::renewInChild(pins());
     }));

}  // namespace

Util::Exclusive<std::set<IZKLHeadset*>>::Access HeadsetRegistry() { return registry().lock(); }

HeadsetPin pinOtherLiveHeadset(IZKLHeadset* own) {
    auto live = HeadsetRegistry();
    for (IZKLHeadset* headset : *live) {
        if (headset == own) continue;
        Pins& all = pins();
        std::lock_guard<std::mutex> guard(all.mutex);
        ++all.counts[headset];
        return HeadsetPin(headset);
    }
    return HeadsetPin();
}

HeadsetPin& HeadsetPin::operator=(HeadsetPin&& other) noexcept {
    if (this != &other) {
        release();
        headset_ = other.headset_;
        other.headset_ = nullptr;
    }
    return *this;
}

void HeadsetPin::release() noexcept {
    if (headset_ == nullptr) return;
    Pins& all = pins();
    {
        std::lock_guard<std::mutex> guard(all.mutex);
        const auto found = all.counts.find(headset_);
        if (found != all.counts.end() && --found->second == 0) all.counts.erase(found);
    }
    headset_ = nullptr;
    all.released.notify_all();
}

void leaveHeadsetRegistry(IZKLHeadset* headset) {
    HeadsetRegistry()->erase(headset);
    Pins& all = pins();
    std::unique_lock<std::mutex> lock(all.mutex);
    all.released.wait(lock, [&] { return all.counts.count(headset) == 0; });
}

}  // namespace Zirk
