#pragma once
// The process-wide locks across fork (docs/platform.md, "A child made by fork"). A child of a threaded
// program has only the thread that forked: a lock another thread held at that instant would stay held in the
// child for ever. So a fork takes every such lock first and lets them go on both sides afterwards, and each
// part puts right in the child what belonged to threads the child does not have. A part whose state the
// child does not keep (a connection, a cache of the parent's objects) takes no lock before the fork: the
// child makes it anew, lock and all. One pthread_atfork registration serves the stand-ins and the layers
// above them; only libraries that stay loaded for the life of the process (linked -z nodelete) take part.

#include <mutex>
#include <new>
#include <utility>

namespace win32::detail {

// The order in which a fork takes the locks, outer first: a lock that is held while another is taken comes
// before it. The layers above the stand-ins hold theirs around calls into the stand-ins, so they come first
// (the trace library's loading also around configuration reads). Every lock of the stand-ins proper is a
// leaf (none of them is taken while another of them is held, and none is held around a call that waits
// without a bound), so among those any fixed order is sound; the OpenGL library's locks are held around
// calls into the driver and into the stand-ins, so they come before them.
enum class ForkOrder {
    OpenGlDraws,  // the renderer's: held around calls into the OpenGL library, which may log and trace
    TraceLibrary,
    TraceFunctions,
    ApiHandles,
    Configuration,
    LogFiles,
    ExecutablePath,
    OpenGlForeignContexts,  // held while the interop's tables are taken
    OpenGlInterop,
    OpenGlContexts,
    OpenGlLoader,
    Sweep,
    Holds,
    Views,
    Guards,
    KernelHandles,
    ServiceHandles,
    ServiceBusAddress,
    Modules,
    ModuleFileName,
    ThreadNames,
    Windows,
    DeviceContexts,
    SoftwareAdapters,
    D3D11Misuse,
    BarrierPage,
    TestControls,
    // Made anew or put right in the child, no lock taken before the fork: their order does not matter.
    LogClient,
    ZmqContext,
    HeadsetRegistry,
    ReadGate,
    RenderPoseHeadset,
    PassWarnings,
    ModuleImageMemory,
};

struct ForkParticipant {
    ForkOrder order;
    // The lock a fork takes before it starts and lets go of in both processes after it (never destroyed);
    // null for a part the child makes anew, whose `child` then runs whatever the parent's threads held.
    std::mutex* lock;
    // The lock is held around calls into other libraries (the OpenGL driver), whose own fork handlers may
    // hold what such a call waits for: the fork waits for it at most 2 s and then goes on without it (only a
    // thread stuck inside the driver keeps it that long), and that child must not use that part. False: the
    // fork waits for the lock, which is held only for a moment.
    bool bounded = false;
    // Each optional, run under the lock: before the fork; in the parent after it; in the child after it.
    void (*prepare)() = nullptr;
    void (*parent)() = nullptr;
    void (*child)() = nullptr;
};

// For a child's handler: a fresh object in the place of one that the parent's other threads may have left
// locked, waited on or half changed. The old one is abandoned, never destroyed: its destructor could wait
// for those threads.
template <class T, class... Args>
void renewInChild(T& object, Args&&... args) {
    ::new (static_cast<void*>(&object)) T(std::forward<Args>(args)...);
}

// Registers a part for every later fork of the process, for the rest of its life. Registered while the
// library loads (a static object's initialiser), so that no thread can take the lock before a fork knows it.
// Returns true, for a static object to hold.
bool takePartInForks(const ForkParticipant& participant);

// The same for a part that takes no lock and that the child makes anew or puts right: `renew` runs in the
// child.
inline bool renewInEveryChild(ForkOrder order, void (*renew)()) {
    return takePartInForks({order, nullptr, false, nullptr, nullptr, renew});
}

}  // namespace win32::detail
