#pragma once
// The locks of the stand-ins across fork (docs/platform.md, "A child made by fork"). A child of a threaded
// program has only the thread that forked: a lock another thread held at that instant would stay held in the
// child for ever. So a fork takes every lock of the stand-ins first and lets them go on both sides afterwards,
// and each part puts right in the child what belonged to threads the child does not have. One pthread_atfork
// registration serves them all. For the stand-ins' libraries (the platform library and the OpenGL library,
// which stay loaded for the life of the process), and for the process-wide locks of the floors above them,
// which register a lock that is never destroyed and no functions, since their library may be unloaded.

#include <mutex>

namespace win32::detail {

// The order in which a fork takes the locks, outer first: a lock that is held while another is taken comes
// before it. Every lock of the stand-ins proper is a leaf (none of them is taken while another of them is
// held, and none is held around a call that waits without a bound), so among those any fixed order is sound;
// the OpenGL library's locks are held around calls into the driver and into the stand-ins, so they come first.
enum class ForkOrder {
    OpenGlDraws,            // the renderer's: held while the OpenGL library's locks are taken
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
};

struct ForkParticipant {
    ForkOrder order;
    // The lock a fork takes before it starts and lets go of in both processes after it (never destroyed).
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

// Registers a part for every later fork of the process, for the rest of its life. Registered while the
// library loads (a static object's initialiser), so that no thread can take the lock before a fork knows it.
// Returns true, for a static object to hold.
bool takePartInForks(const ForkParticipant& participant);

}  // namespace win32::detail
