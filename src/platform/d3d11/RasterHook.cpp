#include "d3d11/Objects.h"

namespace win32::d3d11 {

// RASTERISER HOOK: every draw that DrawIndexed accepted arrives here, with the context's state checked
// (shaders, input layout, triangle list, index range, vertex buffer 0, a viewport, render target 0).
// The software rasteriser is called from here; until then a draw changes no pixels.
void rasteriseDraw(const DrawCall&) {}

}  // namespace win32::d3d11
