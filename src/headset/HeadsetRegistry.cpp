#include "headset/ZKLHeadset.h"

namespace Zirk {
namespace {

// Never destroyed: headsets may be deleted during process exit.
Util::Exclusive<std::set<IZKLHeadset*>>& registry() {
    static auto* live = new Util::Exclusive<std::set<IZKLHeadset*>>();
    return *live;
}

}  // namespace

Util::Exclusive<std::set<IZKLHeadset*>>::Access HeadsetRegistry() { return registry().lock(); }

IZKLHeadset* findOtherLiveHeadset(IZKLHeadset* own) {
    auto live = HeadsetRegistry();
    for (IZKLHeadset* headset : *live)
        if (headset != own) return headset;
    return nullptr;
}

}  // namespace Zirk
