/*
 * Makes the three handle registries, each on first use through a pointer that is never deleted,
 * and enters each with the fork handling while the library loads: its lock is handed over as the
 * fork lock, and the child runs afterForkInChild.
 */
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

namespace {

// The registry's accessor is a template argument, so the lambda, which captures nothing, can still
// reach it.
template <class Handle, HandleRegistry<Handle>& (*registry)()>
bool registryTakesPartInForks() {
    return win32::detail::takePartInForks({win32::detail::ForkOrder::ApiHandles, &registry().forkLock(), false,
                                           nullptr, nullptr, [] { registry().afterForkInChild(); }});
}

// Made while the library loads, so that no fork finds one half made.
const bool registriesTakePartInForks = registryTakesPartInForks<Zirk_Headset, headsetRegistry>() &&
                                       registryTakesPartInForks<Zirk_ResearchHeadset, researchHeadsetRegistry>() &&
                                       registryTakesPartInForks<Zirk_Compositor, compositorRegistry>();

}  // namespace

}  // namespace Zirk::api
