#pragma once
// The client's GPU objects of frame submission, made by the first submitted eye or SetRenderingBackend.

#include "compositor/ZirkCompositorClient.h"

namespace Zirk {

struct ZirkCompositorClient::RenderingState {};

}  // namespace Zirk
