// Cameras, quad meshes, transforms and entities.
#include "RenderFakes.h"

#include "render/QuadMesh.h"
#include "support/Expect.h"
#include "support/LogCapture.h"

#include <glm/gtc/constants.hpp>
#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace {

using namespace zirktest;

constexpr float kTolerance = 1e-4f;

// Compares component by component, so a failure names the coordinate that is off.
void expectNear(const glm::vec3& actual, const glm::vec3& expected, float tolerance = kTolerance) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

// Every entry outside the five a perspective matrix uses must be exactly zero. [2][3] is column 2,
// row 3: the term that copies z into w.
void expectOnlyPerspectiveElements(const glm::mat4& m) {
    // [column][row] as glm indexes.
    const int used[][2] = {{0, 0}, {1, 1}, {2, 2}, {2, 3}, {3, 2}};
    for (int column = 0; column < 4; ++column)
        for (int row = 0; row < 4; ++row) {
            bool listed = false;
            for (const auto& u : used) listed = listed || (u[0] == column && u[1] == row);
            if (!listed) {
                EXPECT_EQ(m[column][row], 0.0f) << "[" << column << "][" << row << "]";
            }
        }
}

// Each test gets a fresh back end and a capture that collects the log lines written during the
// test.
class RenderScene : public ::testing::Test {
protected:
    std::shared_ptr<FakeBackend> backend = makeBackend();
    LogCapture capture;
};

// A new camera has the listed defaults, an identity view and no viewport, and it logs nothing.
TEST_F(RenderScene, CameraDefaults) {
    auto camera = backend->createCamera({}, nullptr);
    EXPECT_EQ(camera->backend.get(), backend);
    EXPECT_EQ(camera->fieldOfView, 1.6580628f);
    EXPECT_EQ(camera->nearPlane, 0.01f);
    EXPECT_EQ(camera->farPlane, 100.0f);
    EXPECT_EQ(camera->position, glm::vec3(0, 0, 0));
    EXPECT_EQ(camera->target, glm::vec3(0, 0, 1));
    EXPECT_EQ(camera->up, glm::vec3(0, 1, 0));
    EXPECT_EQ(camera->orientation.w, 1.0f);
    EXPECT_EQ(glm::vec3(camera->orientation.x, camera->orientation.y, camera->orientation.z), glm::vec3(0, 0, 0));
    EXPECT_EQ(camera->view, glm::mat4(1.0f));
    EXPECT_FALSE(camera->viewport);
    EXPECT_TRUE(capture.lines().empty());
}

// The viewport holds left, top, right and bottom edges, so the aspect is (right - left) / (bottom
// - top). For example, (100, 50, 300, 150) gives 200 / 100 = 2. Without a viewport the aspect is
// 1.
TEST_F(RenderScene, CameraAspectAndProjectionFromItsViewport) {
    // The angle is half of the default field of view 1.6580628, and p[1][1] is its cotangent.
    const float focal = 1.0f / std::tan(0.8290314f);  // about 0.9163
    const struct {
        const char* name;
        Util::Optional<glm::ivec4> viewport;
        float aspect;
    } cases[] = {
        {"whole target", {}, 1.0f},
        {"full HD", glm::ivec4(0, 0, 1920, 1080), 1920.0f / 1080.0f},
        {"offset rectangle", glm::ivec4(100, 50, 300, 150), 2.0f},
        {"tall", glm::ivec4(0, 0, 500, 1000), 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto camera = backend->createCamera(c.viewport, nullptr);
        EXPECT_FLOAT_EQ(camera->aspect, c.aspect);
        EXPECT_EQ(camera->viewport.engaged(), c.viewport.engaged());
        if (c.viewport) {
            EXPECT_EQ(*camera->viewport, *c.viewport);
        }
        const glm::mat4& p = camera->projection;
        EXPECT_NEAR(p[1][1], 0.9163f, 1e-4f);
        EXPECT_FLOAT_EQ(p[1][1], focal);
        // The horizontal scale is the vertical one divided by the aspect, for example 0.9163 / 2
        // for the offset rectangle.
        EXPECT_FLOAT_EQ(p[0][0], focal / c.aspect);
        EXPECT_NEAR(p[2][2], 1.0002f, 1e-4f);
        // (far + near) / (far - near) with near 0.01 and far 100 gives 100.01 / 99.99, about
        // 1.0002.
        EXPECT_FLOAT_EQ(p[2][2], 100.01f / 99.99f);
        // w takes +z, so depth grows away from the camera.
        EXPECT_EQ(p[2][3], 1.0f);
        // -2 * far * near / (far - near) gives -2 / 99.99, about -0.020002.
        EXPECT_NEAR(p[3][2], -0.020002f, 1e-6f);
        expectOnlyPerspectiveElements(p);
    }
    EXPECT_TRUE(capture.lines().empty());
}

// Left and right are both 10, so the width is 0 and the aspect is 0. The camera logs one warning
// listing field of view, aspect, near and far with six decimals, and it still builds the
// projection.
TEST_F(RenderScene, DegenerateViewportWarnsAndStillProjects) {
    auto camera = backend->createCamera(glm::ivec4(10, 0, 10, 100), nullptr);
    EXPECT_EQ(camera->aspect, 0.0f);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogSeverity::Warning);
    EXPECT_EQ(lines[0].text, "Bad projection: 1.658063 0.000000 0.010000 100.000000");
    EXPECT_NEAR(camera->projection[1][1], 0.9163f, 1e-4f);
    EXPECT_EQ(camera->projection[2][3], 1.0f);

    // Every parameter is checked, and the check comes again with each update.
    capture.clear();
    camera->aspect = 1.0f;
    camera->farPlane = -5.0f;
    // updateProjection checks the current members again and uses the aspect as stored, not one
    // recomputed from the viewport. A negative far plane is reported just as a zero aspect is.
    camera->updateProjection();
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].text, "Bad projection: 1.658063 1.000000 0.010000 -5.000000");
}

TEST_F(RenderScene, ViewportEdgesFarApartStillGiveTheirAspect) {
    // Right minus left does not fit 32 bits; the width is still 2^32 - 1 pixels, not -1.
    auto camera = backend->createCamera(glm::ivec4(INT32_MIN, 0, INT32_MAX, 1), nullptr);
    EXPECT_FLOAT_EQ(camera->aspect, 4294967295.0f);
    // The height is computed the same way, giving an aspect of 1 / (2^32 - 1). That is nonzero and
    // positive, so nothing is logged.
    auto tall = backend->createCamera(glm::ivec4(0, INT32_MIN, 1, INT32_MAX), nullptr);
    EXPECT_FLOAT_EQ(tall->aspect, 1.0f / 4294967295.0f);
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(RenderScene, GivenProjectionIsKeptAsItIs) {
    glm::mat4 given(0.0f);
    // Fills column i / 4, row i % 4 with i + 1, so every entry is distinct and any change or
    // transposition would show.
    for (int i = 0; i < 16; ++i) given[i / 4][i % 4] = static_cast<float>(i + 1);
    // Even with a viewport whose aspect would be refused.
    auto camera = backend->createCamera(glm::ivec4(0, 0, 0, 0), &given);
    EXPECT_EQ(camera->projection, given);
    EXPECT_EQ(camera->view, glm::mat4(1.0f));
    EXPECT_TRUE(capture.lines().empty());
}

// The view maps the target onto +z at its distance from the camera. From (1, 2, -3) looking at (1,
// 2, 0), the target lands at (0, 0, 3), and one step along +x lands at (1, 0, 0).
TEST_F(RenderScene, ViewLooksFromPositionToTargetThenTurnsByOrientation) {
    auto camera = backend->createCamera({}, nullptr);
    camera->position = glm::vec3(1, 2, -3);
    camera->target = glm::vec3(1, 2, 0);
    camera->updateView();
    // Looking down +z from (1, 2, -3): the target is 3 ahead.
    expectNear(glm::vec3(camera->view * glm::vec4(1, 2, 0, 1)), glm::vec3(0, 0, 3));
    expectNear(glm::vec3(camera->view * glm::vec4(2, 2, -3, 1)), glm::vec3(1, 0, 0));

    // Looking down +x: a point ahead ends up on the view's z axis, the point to the left (+z in the world,
    // seen from +x with y up, left-handed) on its -x side.
    camera->position = glm::vec3(0, 0, 0);
    camera->target = glm::vec3(5, 0, 0);
    camera->updateView();
    expectNear(glm::vec3(camera->view * glm::vec4(2, 0, 0, 1)), glm::vec3(0, 0, 2));
    expectNear(glm::vec3(camera->view * glm::vec4(0, 0, 1, 1)), glm::vec3(-1, 0, 0));

    // The orientation is applied after the look-at.
    camera->target = glm::vec3(0, 0, 1);
    // At the origin looking down +z the look-at is the identity, so the view is the rotation
    // alone: a quarter turn about z carries +x onto +y.
    camera->orientation = glm::angleAxis(glm::half_pi<float>(), glm::vec3(0, 0, 1));
    camera->updateView();
    expectNear(glm::vec3(camera->view * glm::vec4(1, 0, 0, 1)), glm::vec3(0, 1, 0));
}

// At depth zero, any screen x and y unproject to the camera's position exactly, since the
// comparison has no tolerance.
TEST_F(RenderScene, UnprojectAtDepthZeroIsThePosition) {
    auto camera = backend->createCamera({}, nullptr);
    camera->position = glm::vec3(3, -4, 5);
    EXPECT_EQ(camera->unproject(glm::vec3(0.5f, -0.5f, 0.0f)), glm::vec3(3, -4, 5));
}

// The quad lies one unit ahead of the camera and spans its view. halfHeight = tan(fov / 2) and
// halfWidth = halfHeight * aspect, so for the default camera the corners are about (±1.0913,
// ±1.0913, 1). Texture bounds are left, top, right, bottom; swapping top and bottom flips the
// rows.
TEST_F(RenderScene, QuadFillsTheCameraViewAtDepthOne) {
    const struct {
        const char* name;
        Util::Optional<glm::ivec4> viewport;
        glm::vec3 position;
        glm::vec4 bounds;  // left, top, right, bottom
    } cases[] = {
        {"default camera, whole texture", {}, {0, 0, 0}, {0, 0, 1, 1}},
        {"full HD viewport, part of the texture", glm::ivec4(0, 0, 1920, 1080), {0, 0, 0}, {0.25f, 0.1f, 0.75f, 0.9f}},
        {"rows bottom-up", glm::ivec4(0, 0, 800, 600), {0, 0, 0}, {0, 1, 1, 0}},
        {"moved camera", {}, {0, 0, -5}, {0, 0, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto camera = backend->createCamera(c.viewport, nullptr);
        camera->position = c.position;
        camera->target = c.position + glm::vec3(0, 0, 1);
        camera->updateView();
        // The quad is made by the given back end, so it comes back as a FakeMesh whose vertices
        // and indices can be read.
        auto mesh = std::dynamic_pointer_cast<FakeMesh>(Zirk::createQuadMesh(*backend, *camera, c.bounds));
        ASSERT_NE(mesh, nullptr);
        // The indices form two triangles, 0-1-2 and 2-3-0, that share the diagonal from corner 0
        // to corner 2.
        EXPECT_EQ(mesh->indices, (std::vector<std::uint32_t>{0, 1, 2, 2, 3, 0}));
        ASSERT_EQ(mesh->vertices.size(), 4u);

        const float halfHeight = std::tan(camera->fieldOfView / 2);
        const float halfWidth = halfHeight * camera->aspect;
        const float left = c.bounds.x, top = c.bounds.y, right = c.bounds.z, bottom = c.bounds.w;
        const struct {
            glm::vec2 corner;
            glm::vec2 tex;
        } expected[] = {{{-1, -1}, {left, bottom}}, {{-1, 1}, {left, top}}, {{1, 1}, {right, top}}, {{1, -1}, {right, bottom}}};
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            const Zirk::Vertex& v = mesh->vertices[i];
            expectNear(v.pos, c.position + glm::vec3(expected[i].corner.x * halfWidth, expected[i].corner.y * halfHeight, 1));
            // All three colour channels carry the same texture coordinate, and alpha is 1.
            EXPECT_EQ(v.texR, expected[i].tex);
            EXPECT_EQ(v.texG, expected[i].tex);
            EXPECT_EQ(v.texB, expected[i].tex);
            EXPECT_EQ(v.alpha, 1.0f);
        }
    }
}

// The model is T * Rx * Ry * Rz * S. In the first case, (0, 0, 1) turned a quarter about y becomes
// (1, 0, 0), and moving by (1, 0, 0) gives (2, 0, 0).
TEST(EntityTransform, ModelIsTranslationRotationXYZThenScale) {
    const float quarter = glm::half_pi<float>();
    const struct {
        const char* name;
        glm::vec3 position;
        glm::vec3 euler;
        glm::vec3 scale;
        glm::vec3 point;
        glm::vec3 expected;
    } cases[] = {
        {"turn about y then move", {1, 0, 0}, {0, quarter, 0}, {1, 1, 1}, {0, 0, 1}, {2, 0, 0}},
        {"scale only", {0, 0, 0}, {0, 0, 0}, {2, 3, 4}, {1, 1, 1}, {2, 3, 4}},
        // Rx x Ry: y turns first; Ry x Rx would give (0, -1, 0).
        {"x after y", {0, 0, 0}, {quarter, quarter, 0}, {1, 1, 1}, {0, 0, 1}, {1, 0, 0}},
        // Ry x Rz: z turns first; Rz x Ry would give (0, 0, -1).
        {"y after z", {0, 0, 0}, {0, quarter, quarter}, {1, 1, 1}, {1, 0, 0}, {0, 1, 0}},
        // Scaling comes before the rotation: (1, 0, 0) is stretched to 2 and then turned onto y.
        {"scale before turn", {0, 0, 3}, {0, 0, quarter}, {2, 1, 1}, {1, 0, 0}, {0, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Zirk::Transform transform;
        transform.position = c.position;
        transform.eulerAngles = c.euler;
        transform.scale = c.scale;
        transform.updateModelMatrix();
        expectNear(glm::vec3(transform.model * glm::vec4(c.point, 1)), c.expected);
    }
}

// A new transform's model is the identity. With useOrientation set, the Euler angles are ignored:
// a quarter turn about z takes (1, 0, 0) to (0, 1, 0), and the translation lifts it to (0, 1, 1).
TEST(EntityTransform, OrientationReplacesTheAnglesWhenChosen) {
    Zirk::Transform transform;
    EXPECT_EQ(transform.model, glm::mat4(1.0f));
    transform.position = {0, 0, 1};
    transform.eulerAngles = {1.0f, 2.0f, 3.0f};
    transform.orientation = glm::angleAxis(glm::half_pi<float>(), glm::vec3(0, 0, 1));
    transform.useOrientation = true;
    transform.updateModelMatrix();
    expectNear(glm::vec3(transform.model * glm::vec4(1, 0, 0, 1)), {0, 1, 1});
}

// A new entity has an empty name, white colour, the PureTexture shader, an identity model, no
// texture, no mesh, no parent, no children, and zero visibility and blend mode.
TEST_F(RenderScene, EntityDefaultsAndSetters) {
    auto entity = backend->createEntity();
    EXPECT_EQ(entity->backend.get(), backend);
    EXPECT_EQ(entity->name(), "");
    EXPECT_EQ(entity->texture(), nullptr);
    EXPECT_EQ(entity->color(), glm::vec4(1, 1, 1, 1));
    EXPECT_EQ(entity->shader(), Zirk::Shader::PureTexture);
    EXPECT_EQ(entity->mesh(), nullptr);
    EXPECT_EQ(entity->transform().model, glm::mat4(1.0f));
    EXPECT_EQ(entity->parent(), nullptr);
    EXPECT_TRUE(entity->children().empty());
    EXPECT_EQ(entity->visibility(), 0u);
    EXPECT_EQ(entity->blendMode(), 0);

    // Objects of another back end are not refused here.
    auto other = makeBackend();
    auto texture = other->createTexture();
    auto mesh = other->createMesh({}, {});
    entity->setTexture(texture);
    entity->setMesh(mesh);
    entity->setShader(Zirk::Shader::PureColor);
    EXPECT_EQ(entity->texture(), texture);
    EXPECT_EQ(entity->mesh(), mesh);
    EXPECT_EQ(entity->shader(), Zirk::Shader::PureColor);
    // Setting a null texture clears the one held.
    entity->setTexture(nullptr);
    EXPECT_EQ(entity->texture(), nullptr);
}

// addChild records the parent. It refuses a null child, a child that already has a parent, and any
// child that is the parent itself or one of its ancestors. Each refusal throws and leaves the
// children list unchanged.
TEST_F(RenderScene, ChildrenFormTreesOnly) {
    auto root = backend->createEntity();
    auto child = backend->createEntity();
    auto grandchild = backend->createEntity();
    root->addChild(child);
    child->addChild(grandchild);
    EXPECT_EQ(child->parent(), root.get());
    EXPECT_EQ(grandchild->parent(), child.get());
    ASSERT_EQ(root->children().size(), 1u);
    EXPECT_EQ(root->children()[0], child);

    auto loose = backend->createEntity();
    {
        const struct {
            const char* name;
            std::shared_ptr<Zirk::IEntity> parent;
            std::shared_ptr<Zirk::IEntity> child;
            const char* message;
        } refusals[] = {
            {"empty", root, nullptr, "Null entity"},
            {"already placed", loose, grandchild, "Entity already has a parent"},
            {"itself", loose, loose, "Entity would contain itself"},
            {"its own root", grandchild, root, "Entity would contain itself"},
            {"its own parent", child, root, "Entity would contain itself"},
        };
        for (const auto& r : refusals) {
            SCOPED_TRACE(r.name);
            // A snapshot of the list taken before the attempt, compared afterwards to prove the
            // refusal changed nothing.
            const auto before = r.parent->children();
            EXPECT_EQ(messageOf<std::runtime_error>([&] { r.parent->addChild(r.child); }), r.message);
            EXPECT_EQ(r.parent->children(), before);
        }
    }
    EXPECT_EQ(root->parent(), nullptr);
    EXPECT_EQ(loose->parent(), nullptr);

    // Destroying a parent detaches its children before releasing them.
    root.reset();
    // The local pointer keeps the child alive. Only its parent link is cleared, and its own
    // subtree stays intact.
    EXPECT_EQ(child->parent(), nullptr);
    EXPECT_EQ(grandchild->parent(), child.get());
}

}  // namespace
