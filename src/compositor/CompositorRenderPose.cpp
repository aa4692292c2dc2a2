// Pacing the application on the compositor's frame signal and handing it the pose to render with.
#include "compositor/ZirkCompositorClient.h"

namespace Zirk {

EZKL_ErrorCode ZirkCompositorClient::WaitForRenderPose(Zirk_Pose*) { return EZKL_ErrorCode::UnknownError; }

EZKL_ErrorCode ZirkCompositorClient::GetLastRenderPose(Zirk_Pose*) { return EZKL_ErrorCode::UnknownError; }

}  // namespace Zirk
