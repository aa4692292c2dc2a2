// Frame submission of an application drawing with OpenGL (Mesa through the system OpenGL library's
// stand-in), against the fake compositor, which reads the eyes' shared Direct3D 11 textures.
#include "compositor/SubmissionFixture.h"

#include "WglTestContext.h"

#include <cstdint>
#include <vector>

namespace {

using zirktest::SubmissionFixture;

class GlSubmission : public SubmissionFixture, public ::testing::Test {
protected:
    // The client's back end lives on the application's context: it goes first.
    ~GlSubmission() override { client.reset(); }

    // The side-by-side image in a GL texture.
    static GLuint applicationTexture() {
        return zirktest::applicationGlTexture(2 * kEye, kEye, sideBySideTopRowFirst(), GL_LINEAR);
    }

    zirktest::WglTestContext application;
    GLuint texture = applicationTexture();
    Zirk_GLTexture record{Zirk_CompositorTexture{Zirk_GraphicsAPI_OpenGL}, texture, nullptr};
};

// The compositor sees the application's image upright, each eye its half, with the pose and frame numbers
// submitted; the GL fence is waited on at once, so the frame is complete when SubmitGroup returns.
TEST_F(GlSubmission, CompositorReadsTheApplicationsImageUpright) {
    startWithLayer();
    GLint boundBefore = -1;
    Zirk::GL::glBindTexture(GL_TEXTURE_2D, texture);
    Zirk::GL::glGetIntegerv(GL_TEXTURE_BINDING_2D, &boundBefore);

    ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    EXPECT_EQ(bufferIndex(), 1);
    GLint boundAfter = -1;
    Zirk::GL::glGetIntegerv(GL_TEXTURE_BINDING_2D, &boundAfter);
    EXPECT_EQ(boundAfter, boundBefore) << "the application's binding is put back";

    const auto frame = compositor.readCompletedFrame(guid);
    for (const auto& eye : frame.eyes) expectPose(eye.pose, pose);
    EXPECT_EQ(frame.eyes[0].frameNumber, 1u);
    EXPECT_EQ(frame.eyes[1].frameNumber, 2u);
    expectEyesShowTheImage(compositor.readCompletedPixels(guid));

    // Again into the other buffer.
    ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    EXPECT_EQ(bufferIndex(), 0);
    const auto second = compositor.readCompletedFrame(guid);
    EXPECT_EQ(second.completedBuffer, 1);
    EXPECT_EQ(second.eyes[1].frameNumber, 4u);
    expectEyesShowTheImage(compositor.readCompletedPixels(guid));
}

// A GL texture is never checked against the headset's adapter.
TEST_F(GlSubmission, AdapterIsNotCheckedForOpenGl) {
    compositor.setAdapterLuid(0x1234, 0);
    startWithLayer();
    EXPECT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    EXPECT_EQ(linesWith(LogSeverity::Error, "Client running on incorrect GPU for headset."), 0u);
}

}  // namespace
