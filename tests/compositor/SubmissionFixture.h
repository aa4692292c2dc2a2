#pragma once
// A compositor client connected to the fake compositor with one layer of kEye x kEye pixels an eye, and what
// the submission tests build their calls from.

#include "compositor/CompositorClientFixture.h"
#include "doubles/FrameReporter.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zirktest {

class SubmissionFixture : public FakeCompositorClientFixture {
public:
    static constexpr int kEye = 16;

    // The colour of pixel (x, y) of an image of width x height made of four quadrants of distinct colours,
    // as 0xAABBGGRR (bytes R, G, B, A in memory).
    static std::uint32_t quadrant(int x, int y, int width, int height) {
        static const std::uint32_t colours[4] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFF00FFFFu};
        return colours[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
    }

    // Left eye: the left half of a side-by-side image of quadrants, right eye: its right half; each is a
    // quadrant image of its own with the colours shifted by the eye, top row first.
    static std::vector<std::uint32_t> sideBySideTopRowFirst() {
        std::vector<std::uint32_t> image(std::size_t{2 * kEye} * kEye);
        for (int y = 0; y < kEye; ++y)
            for (int x = 0; x < 2 * kEye; ++x)
                image[std::size_t(y) * 2 * kEye + x] = eyePixel(x >= kEye ? 1 : 0, x % kEye, y);
        return image;
    }
    static std::uint32_t eyePixel(int eye, int x, int y) {
        return quadrant(x, y, kEye, kEye) ^ (eye == 1 ? 0x00808080u : 0u);
    }

protected:

    // Connected, with one layer made; `extra` configuration lines.
    void startWithLayer(const std::string& extra = "") {
        compositor.setLayerSize(kEye, kEye);
        configure(extra);
        start();
        ASSERT_TRUE(connects());
        layerId = createLayer();
        guid = compositor.layers().back().guid;
    }

    std::int32_t createLayer() {
        const Zirk_CompositorLayerCreateInfo info{Zirk_CompositorLayerType_Base, false, Zirk_AlphaMode_Auto, false,
                                                  false};
        Zirk_CompositorLayer made{};
        EXPECT_EQ(client->CreateLayer(&info, &made), EZKL_ErrorCode::None);
        return made.layerId;
    }

    // One entry of a group: the eyes given a texture are submitted.
    Zirk_CompositorLayerSubmitInfo entry(Zirk_CompositorTexture* left, Zirk_CompositorTexture* right,
                                         Zirk_TextureBounds leftBounds = {0.0f, 0.0f, 0.5f, 1.0f},
                                         Zirk_TextureBounds rightBounds = {0.5f, 0.0f, 1.0f, 1.0f}) const {
        Zirk_CompositorLayerSubmitInfo info{};
        info.layerId = layerId;
        info.pose = pose;
        info.left = {left, leftBounds};
        info.right = {right, rightBounds};
        return info;
    }

    EZKL_ErrorCode submit(Zirk_CompositorLayerSubmitInfo info) { return client->SubmitGroup(&info, 1); }

    // Destroys the client (on this thread, where its OpenGL context is current) while the fake's ticker is
    // paused, and gives one frame from another thread once the destroy waits for it: a destroy waits for the
    // compositor's frame after the last flip before it lets go of its shared textures. False when the
    // destroy ended without waiting. The test sets a wait (timing.lastFrameWait) longer than any loaded
    // machine takes to see the destroy waiting.
    bool destroyClientAcrossOneFrame() {
        compositor.pauseFrames();
        const auto signal = client->frameSyncSignal();
        std::atomic<bool> destroyed{false};
        std::atomic<bool> waited{false};
        std::thread giver([&] {
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!destroyed && std::chrono::steady_clock::now() < giveUp) {
                if (signal->IsWaiting()) {
                    waited = true;
                    compositor.stepFrame();
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        client.reset();
        destroyed = true;
        giver.join();
        compositor.resumeFrames();
        return waited;
    }

    int bufferIndex() const { return compositor.layerBytes(guid).at(kLayerBufferIndexOffset); }

    static Zirk_Pose makePose() {
        Zirk_Pose p{};
        p.id = 4711;
        p.timestamp = 123456789;
        p.orientation = {0.5f, -0.5f, 0.25f, 0.75f};
        p.angularVelocity = {1, 2, 3};
        p.angularAcceleration = {4, 5, 6};
        p.position = {7, 8, 9};
        p.standingPosition = {99, 99, 99};
        p.velocity = {10, 11, 12};
        p.acceleration = {13, 14, 15};
        return p;
    }

    // The pose record as the fake read it carries what was submitted (the standing position is not carried).
    static void expectPose(const LayerPose& seen, const Zirk_Pose& sent) {
        EXPECT_EQ(seen.status, 0);
        EXPECT_EQ(seen.id, sent.id);
        EXPECT_EQ(seen.timestamp, sent.timestamp);
        EXPECT_EQ(seen.orientation, (std::array<float, 4>{sent.orientation.x, sent.orientation.y,
                                                          sent.orientation.z, sent.orientation.w}));
        auto v = [](const Zirk_Vec3& x) { return std::array<float, 3>{x.x, x.y, x.z}; };
        EXPECT_EQ(seen.angularVelocity, v(sent.angularVelocity));
        EXPECT_EQ(seen.angularAcceleration, v(sent.angularAcceleration));
        EXPECT_EQ(seen.position, v(sent.position));
        EXPECT_EQ(seen.velocity, v(sent.velocity));
        EXPECT_EQ(seen.acceleration, v(sent.acceleration));
    }

    // Each eye's pixels as the compositor read them are the eye's half of the application's image (one
    // step of rounding allowed per channel).
    void expectEyesShowTheImage(const std::array<EyePixels, 2>& eyes) const {
        for (int eye = 0; eye < 2; ++eye) {
            const EyePixels& seen = eyes[static_cast<std::size_t>(eye)];
            ASSERT_EQ(seen.width, std::uint32_t(kEye));
            ASSERT_EQ(seen.height, std::uint32_t(kEye));
            ASSERT_EQ(seen.pixels.size(), std::size_t(kEye * kEye));
            int wrong = 0;
            for (int y = 0; y < kEye; ++y)
                for (int x = 0; x < kEye; ++x)
                    if (!near(seen.pixels[std::size_t(y) * kEye + x], eyePixel(eye, x, y)) && wrong++ < 5)
                        ADD_FAILURE() << "eye " << eye << " pixel " << x << ", " << y << ": " << std::hex
                                      << seen.pixels[std::size_t(y) * kEye + x] << " instead of "
                                      << eyePixel(eye, x, y);
            EXPECT_EQ(wrong, 0) << "eye " << eye;
        }
    }

    // The report's line (FrameReporter) of the layer's first frame, whose eye `eye` has `pixel(eye, x, y)`,
    // kEye x kEye RGBA pixels each, top row first.
    static std::string firstFrameReportLine(const std::function<std::uint32_t(int eye, int x, int y)>& pixel) {
        std::string line = "frame layer=0";
        for (int eye = 0; eye < 2; ++eye) {
            EyePixels drawn;
            for (int y = 0; y < kEye; ++y)
                for (int x = 0; x < kEye; ++x) drawn.pixels.push_back(pixel(eye, x, y));
            char field[64];
            std::snprintf(field, sizeof field, " %s=%d:%dx%d:28:%08x", eye == 0 ? "left" : "right", 1 + eye, kEye,
                          kEye, pixelsCrc32(drawn));
            line += field;
        }
        return line;
    }

    static bool near(std::uint32_t a, std::uint32_t b) {
        for (int shift = 0; shift < 32; shift += 8) {
            const int ca = int((a >> shift) & 0xFF), cb = int((b >> shift) & 0xFF);
            if (ca - cb > 1 || cb - ca > 1) return false;
        }
        return true;
    }

    const Zirk_Pose pose = makePose();
    std::int32_t layerId = 0;
    std::string guid;
};

}  // namespace zirktest
