#pragma once
// The timing given to a pass whose back end cannot time its frames: a fixed pause standing in for the wait
// on the GPU.

#include "render/RenderTypes.h"

namespace Zirk {

class IRenderPass;

// Sleeps 10 ms, then answers the steady-clock time and the pass's frame interval at that time. Call it only
// while the pass lives.
VSyncTimingInfo defaultVSyncTiming(IRenderPass& pass);

}  // namespace Zirk
