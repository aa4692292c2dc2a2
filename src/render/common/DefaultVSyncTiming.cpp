/*
 * A 10 ms sleep stands in for the GPU wait. The timestamp and the frame interval come from the
 * same clock reading, so they agree.
 */
#include "render/common/DefaultVSyncTiming.h"

#include "render/IRenderPass.h"
#include "RuntimeCommon/SteadyClock.h"

#include <chrono>
#include <thread>

namespace Zirk {

VSyncTimingInfo defaultVSyncTiming(IRenderPass& pass) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::int64_t now = steadyNowNs();
    return VSyncTimingInfo{now, pass.updateFrameInterval(now)};
}

}  // namespace Zirk
