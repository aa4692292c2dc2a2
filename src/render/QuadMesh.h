#pragma once
// createQuadMesh: the one mesh the system draws, a rectangle that exactly fills a camera's view.

#include <glm/vec4.hpp>

#include <memory>

namespace Zirk {

class ICamera;
class IMesh;
class IRenderingBackend;

// Four vertices at view depth 1 through the corners (-1, -1), (-1, 1), (1, 1), (1, -1) of the camera's
// view, sampling the texture rectangle `bounds` (left, top, right, bottom): (left, bottom), (left, top),
// (right, top), (right, bottom); two triangles 0 1 2 and 2 3 0. For an OpenGL texture, whose rows run
// bottom-up, pass top and bottom exchanged.
std::shared_ptr<IMesh> createQuadMesh(IRenderingBackend& backend, const ICamera& camera, const glm::vec4& bounds);

}  // namespace Zirk
