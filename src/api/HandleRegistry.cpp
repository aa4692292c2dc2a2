#include "api/HandleRegistry.h"

namespace Zirk::api {

HandleRegistry<Zirk_Headset>& headsetRegistry() {
    static auto* registry = new HandleRegistry<Zirk_Headset>();
    return *registry;
}

HandleRegistry<Zirk_ResearchHeadset>& researchHeadsetRegistry() {
    static auto* registry = new HandleRegistry<Zirk_ResearchHeadset>();
    return *registry;
}

HandleRegistry<Zirk_Compositor>& compositorRegistry() {
    static auto* registry = new HandleRegistry<Zirk_Compositor>();
    return *registry;
}

}  // namespace Zirk::api
