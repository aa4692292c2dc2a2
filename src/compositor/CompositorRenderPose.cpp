// Pacing the application on the compositor's frame signal and handing it the pose to render with.
#include "compositor/ZirkCompositorClient.h"

#include "headset/ZKLHeadset.h"

#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/SteadyClock.h"
#include "RuntimeCommon/SystemUtils.h"
#include "RuntimeCommon/TraceBridge.h"
#include "platform/Forks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace Zirk {
namespace {

constexpr std::uint64_t kFrameSyncWaitMs = 200;

// How long a destroy waits for the compositor to begin a frame after the client's last flip; a test may set
// another (testing::setCompositorLastFrameWait).
std::atomic<std::int64_t> lastFrameWaitMs{ZirkCompositorClient::kLastFrameWaitMs};

// The headset that compositor clients make for themselves when the application has none: one per process,
// held by every client that uses it and deleted with the last hold. So no client deletes a headset that
// another one is reading, and no client takes it for the application's. Every hold is dropped under
// `mutex`, which the look for the application's headset also takes: once `headset` has expired, the
// headset has left the registry.
struct ClientHeadsetShare {
    std::mutex mutex;
    std::weak_ptr<IZKLHeadset> headset;
    // The advice to make a headset is given once per process.
    bool adviceDue = true;
};

// Never destroyed: clients may be deleted during process exit.
ClientHeadsetShare& clientHeadsetShare() {
    static auto* share = new ClientHeadsetShare();
    return *share;
}

// A child of fork does not read the parent's shared headset, whose threads it does not have: its clients
// make one of their own. Made while the library loads, so that no fork finds it half made.
const bool clientHeadsetShareTakesPartInForks =
    (clientHeadsetShare(), win32::detail::renewInEveryChild(win32::detail::ForkOrder::RenderPoseHeadset,
                                                            [] { win32::detail::renewInChild(clientHeadsetShare()); }));

// A hold on the shared headset for the length of one read, dropped under the share's lock.
class ReadHold {
public:
    ReadHold() = default;
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;
    ~ReadHold() {
        if (!held_) return;
        try {
            std::lock_guard<std::mutex> guard(clientHeadsetShare().mutex);
            held_.reset();
        } catch (...) {
            LogLine(LogSeverity::Error, "Unable to release the WaitForRenderPose headset: ") << currentExceptionText();
        }
    }
    // The caller holds the share's lock.
    void hold(std::shared_ptr<IZKLHeadset> headset) { held_ = std::move(headset); }

private:
    std::shared_ptr<IZKLHeadset> held_;
};

// The headset to read the render pose from: the application's, borrowed and pinned by `pin` for the read
// (this client's own hold then dropped), else the shared one, made when there is none. The shared one is
// held by `hold`, so that the read does not depend on `own` staying set. Null with the code to return when
// none can be had.
IZKLHeadset* poseHeadset(std::shared_ptr<IZKLHeadset>& own, ReadHold& hold, HeadsetPin& pin,
                         EZKL_ErrorCode& failure) {
    ClientHeadsetShare& share = clientHeadsetShare();
    std::lock_guard<std::mutex> guard(share.mutex);
    const std::shared_ptr<IZKLHeadset> shared = share.headset.lock();
    // Pinned in the look-up: the application may destroy its headset on another thread at any time.
    pin = pinOtherLiveHeadset(shared.get());
    if (pin) {
        own.reset();
        return pin.get();
    }
    if (share.adviceDue) {
        share.adviceDue = false;
        LogLine(LogSeverity::Warning,
                "Client should create & initialize their own IZKLHeadset before calling WaitForRenderPose with an "
                "out pose");
    }
    if (!own) own = shared;
    if (!own) {
        // Made and initialised under the lock: until it is shared, another client would take it for the
        // application's.
        std::unique_ptr<IZKLHeadset> made(GetZKLHeadset());
        if (!made) {
            failure = EZKL_ErrorCode::API_General;
            return nullptr;
        }
        const EZKL_ErrorCode initialised = made->Initialise(Zirk_ClientCapabilities_Orientation);
        if (initialised != EZKL_ErrorCode::None) {
            LogLine(LogSeverity::Error, "Unable to initialize WaitForRenderPose headset: ") << initialised;
            failure = EZKL_ErrorCode::API_General;
            return nullptr;
        }
        own = std::move(made);
        share.headset = own;
    }
    hold.hold(own);
    return own.get();
}

}  // namespace

EZKL_ErrorCode ZirkCompositorClient::WaitForRenderPose(Zirk_Pose* outPose) {
    logClientTiming("WaitForRenderPoseStart");
    const std::int64_t start = steadyNowNs();
    logWaitForRenderPose_Start();
    std::int32_t waitResult = 0;
    const auto endTrace = [&] {
        logWaitForRenderPose_End(waitResult, static_cast<std::uint64_t>(steadyNowNs() - start));
    };
    try {
        completePendingSubmission();
        const std::uint64_t flipped = flips.load();
        // A time-out goes on as a signal would: the application renders on without the compositor's pace.
        if (connected.load()) waitResult = static_cast<std::int32_t>(frameSyncSignal()->Wait(kFrameSyncWaitMs));
        if (waitResult == static_cast<std::int32_t>(SyncWaitResult::Signalled)) noteFlipsTaken(flipped);
        if (outPose == nullptr) {
            endTrace();
            logClientTiming("WaitForRenderPoseEnd");
            return EZKL_ErrorCode::None;
        }
        ReadHold hold;
        HeadsetPin pin;
        EZKL_ErrorCode failure = EZKL_ErrorCode::None;
        IZKLHeadset* const headset = poseHeadset(ownHeadset, hold, pin, failure);
        if (headset == nullptr) {
            endTrace();
            return failure;
        }
        Zirk_Pose pose{};
        const EZKL_ErrorCode read = headset->GetHmdPose(&pose);
        if (read != EZKL_ErrorCode::None) {
            endTrace();
            return read;
        }
        *lastRenderPose.lock() = pose;
        *outPose = pose;
        endTrace();
        logClientTiming("WaitForRenderPoseEnd");
        return EZKL_ErrorCode::None;
    } catch (...) {
        LogLine(LogSeverity::Error, "Error submitting: ") << currentExceptionText();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return EZKL_ErrorCode::UnknownError;
    }
}

EZKL_ErrorCode ZirkCompositorClient::GetLastRenderPose(Zirk_Pose* outPose) {
    logClientTiming("GetLastRenderPose");
    if (outPose == nullptr) return EZKL_ErrorCode::API_NullOutPointersOnly;
    *outPose = *lastRenderPose.lock();
    return EZKL_ErrorCode::None;
}

void ZirkCompositorClient::noteFlipsTaken(std::uint64_t flipped) {
    std::uint64_t taken = flipsTaken.load();
    while (taken < flipped && !flipsTaken.compare_exchange_weak(taken, flipped)) {
    }
}

void ZirkCompositorClient::letTheCompositorTakeTheLastFrame() noexcept {
    try {
        // A frame whose fence was still pending is flipped now: its submit returned 0.
        completePendingSubmission();
        const std::uint64_t flipped = flips.load();
        if (flipped == flipsTaken.load() || !connected.load()) return;
        // The compositor opens the textures a layer block names when it begins a frame: a frame begun after
        // the last flip holds them, and the client's may go.
        const auto wait = static_cast<std::uint64_t>(std::max<std::int64_t>(0, lastFrameWaitMs.load()));
        if (frameSyncSignal()->Wait(wait) == SyncWaitResult::Signalled) noteFlipsTaken(flipped);
    } catch (...) {
        LogLine(LogSeverity::Error, "~ZirkCompositorClient: handing over the last frame: ") << currentExceptionText();
    }
}

namespace testing {
void setCompositorLastFrameWait(std::chrono::milliseconds wait) {
    lastFrameWaitMs.store(wait.count());
}
}  // namespace testing

void ZirkCompositorClient::releaseOwnHeadset() {
    std::lock_guard<std::mutex> guard(clientHeadsetShare().mutex);
    ownHeadset.reset();
}

}  // namespace Zirk
