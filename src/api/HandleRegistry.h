#pragma once
// The registries of the handles the C interface has issued and not yet destroyed, one per handle kind. A
// handle is the address of its client object; the registries hold plain values and own nothing.

#include "api/ZirkTypes.h"

#include "RuntimeCommon/Exclusive.h"

#include <set>

namespace Zirk::api {

template <class Handle>
class HandleRegistry {
public:
    // Null is never live and takes no lock.
    bool isLive(const Handle* handle) {
        if (handle == nullptr) return false;
        auto handles = handles_.lock();
        return handles->count(handle) != 0;
    }
    void enter(const Handle* handle) {
        auto handles = handles_.lock();
        handles.checkLocked();
        handles->insert(handle);
    }
    void remove(const Handle* handle) {
        auto handles = handles_.lock();
        handles.checkLocked();
        handles->erase(handle);
    }

private:
    Util::Exclusive<std::set<const Handle*>> handles_;
};

// Made on first use and never destroyed, so that calls during process exit still find them.
HandleRegistry<Zirk_Headset>& headsetRegistry();
HandleRegistry<Zirk_ResearchHeadset>& researchHeadsetRegistry();
HandleRegistry<Zirk_Compositor>& compositorRegistry();

}  // namespace Zirk::api
