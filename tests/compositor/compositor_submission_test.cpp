// Frame submission of the compositor client on the software Direct3D 11 device, against the fake
// compositor: the checks and results of SubmitGroup, when the buffers flip, what the compositor reads, the
// renderer's own back end (SetRenderingBackend, GetLayerTexture), a compositor that keeps a block locked and
// the compositor's program restarted under the client.
#include "compositor/D3DApplication.h"
#include "compositor/SubmissionFixture.h"

#include "render/BackendFactory.h"
#include "render/IRenderTexture.h"

#include "D3D11Fixture.h"

#include "doubles/FrameReporter.h"
#include "support/ServingProgram.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zirktest::CapturedLine;
using zirktest::ComRef;
using zirktest::D3DApplication;
using zirktest::SubmissionFixture;

class Submission : public SubmissionFixture, public ::testing::Test {
protected:
    D3DApplication app;
    Zirk_CompositorTexture* tex = app.eyeTexture();
};

// --- Arguments and states --------------------------------------------------------------------------------

struct ArgumentCase {
    const char* name;
    bool nullInfo;
    std::size_t count;
    std::int32_t layerOffset;  // added to the layer id
    EZKL_ErrorCode expected;
    LogSeverity level;
    const char* line;
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class SubmitArguments : public SubmissionFixture, public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(SubmitArguments, ResultAndLogLine) {
    const ArgumentCase& c = GetParam();
    startWithLayer();
    D3DApplication app;
    Zirk_CompositorLayerSubmitInfo info = entry(app.eyeTexture(), app.eyeTexture());
    info.layerId += c.layerOffset;
    EXPECT_EQ(client->SubmitGroup(c.nullInfo ? nullptr : &info, c.count), c.expected);
    EXPECT_EQ(linesWith(c.level, c.line), 1u);
    EXPECT_EQ(bufferIndex(), 0) << "nothing was flipped";
}

const ArgumentCase kArgumentCases[] = {
    {"NoLayersComesBeforeNull", true, 0, 0, EZKL_ErrorCode::API_InvalidArgument, LogSeverity::Warning,
     "Group submitted with layerCount set to 0."},
    {"NoLayers", false, 0, 0, EZKL_ErrorCode::API_InvalidArgument, LogSeverity::Warning,
     "Group submitted with layerCount set to 0."},
    {"Null", true, 1, 0, EZKL_ErrorCode::API_NullInPointer, LogSeverity::Warning,
     "IZKLCompositor::SubmitGroup called with null"},
    {"UnknownLayerIsSkipped", false, 1, 76, EZKL_ErrorCode::None, LogSeverity::Warning,
     "Invalid layerId (77) provided to group submit."},
};

INSTANTIATE_TEST_SUITE_P(Compositor, SubmitArguments, ::testing::ValuesIn(kArgumentCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(Submission, RefusedWhileDisconnected) {
    compositor.stop();
    configure();
    start();
    Zirk_CompositorLayerSubmitInfo info = entry(tex, tex);
    info.layerId = 1;
    EXPECT_EQ(client->SubmitGroup(&info, 1), EZKL_ErrorCode::Compositor_DisconnectedFromRuntime);
}

TEST_F(Submission, TimedWhenDetailedLoggingIsOn) {
    startWithLayer("COMPOSITOR_CLIENT_DETAILED_LOGGING=TRUE\n");
    EXPECT_EQ(client->SubmitGroup(nullptr, 0), EZKL_ErrorCode::API_InvalidArgument);
    const auto lines = log.lines();
    const std::string label = ": SubmitGroup";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const CapturedLine& line) {
                                const std::string& t = line.text;
                                return line.level == LogSeverity::Debug && t.rfind("__client_timing__ ", 0) == 0 &&
                                       t.size() > label.size() &&
                                       t.compare(t.size() - label.size(), label.size(), label) == 0;
                            }),
              1);
}

TEST_F(Submission, UnknownLayerIsSkippedAndTheOthersAreSubmitted) {
    startWithLayer("COMPOSITOR_CLIENT_SYNC_SUBMIT=FALSE\n");
    Zirk_CompositorLayerSubmitInfo group[2] = {entry(tex, tex), entry(tex, tex)};
    group[0].layerId = 42;
    EXPECT_EQ(client->SubmitGroup(group, 2), EZKL_ErrorCode::None);
    EXPECT_EQ(linesWith(LogSeverity::Warning, "Invalid layerId (42) provided to group submit."), 1u);
    EXPECT_EQ(bufferIndex(), 1);
}

// One thread makes layers while the render thread submits to every layer made so far and waits for render
// poses, from before the first layer (whose frame-sync event the waits then use) on. Each layer's first
// submission makes its textures at the size the compositor gave; the thread sanitizer build checks that
// nothing the two threads share is touched without order.
TEST_F(Submission, LayersMadeWhileTheRenderThreadSubmitsAndWaits) {
    compositor.setLayerSize(kEye, kEye);
    configure("COMPOSITOR_CLIENT_SYNC_SUBMIT=FALSE\n");
    start();
    ASSERT_TRUE(connects());
    constexpr std::int32_t kLayers = 6;
    std::atomic<std::int32_t> made{0};
    std::atomic<bool> stop{false};
    std::atomic<int> waited{0}, failures{0};
    std::atomic<bool> everyLayerDrawn{false};
    std::thread render([&] {
        while (!stop.load() && !everyLayerDrawn.load()) {
            // 9000 until the first layer names the frame-sync event.
            if (client->WaitForRenderPose(nullptr) == EZKL_ErrorCode::None) waited.fetch_add(1);
            const std::int32_t layers = made.load();
            for (std::int32_t id = 1; id <= layers; ++id) {
                Zirk_CompositorLayerSubmitInfo info = entry(tex, tex);
                info.layerId = id;
                if (client->SubmitGroup(&info, 1) != EZKL_ErrorCode::None) failures.fetch_add(1);
            }
            everyLayerDrawn.store(layers == kLayers && waited.load() > 0);
        }
    });
    for (std::int32_t i = 1; i <= kLayers; ++i) {
        EXPECT_EQ(createLayer(), i);
        made.store(i);
    }
    EXPECT_TRUE(zirktest::eventually([&] { return everyLayerDrawn.load(); }));
    stop.store(true);
    render.join();
    EXPECT_EQ(failures.load(), 0);
    for (const zirktest::FakeLayer& layer : compositor.layers()) {
        const auto eyes = compositor.readCompletedPixels(layer.guid);
        EXPECT_EQ(eyes[0].width, std::uint32_t(kEye)) << layer.guid;
    }
}

// --- When the buffers flip ----------------------------------------------------------------------------------

struct FlipCase {
    const char* name;
    const char* config;
    bool deferredFences;  // the device offers the 11.4 fence
    bool flipsAtOnce;
};

void PrintTo(const FlipCase& c, std::ostream* os) { *os << c.name; }

class SubmitFlip : public SubmissionFixture, public ::testing::TestWithParam<FlipCase> {};

// Left in one call, right in the next: the frame is complete, and flipped, only with the second; each eye
// got a frame number of its own.
TEST_P(SubmitFlip, EyesInTwoCallsMakeOneFrame) {
    const FlipCase& c = GetParam();
    startWithLayer(c.config);
    D3DApplication app(c.deferredFences);
    EXPECT_EQ(submit(entry(app.eyeTexture(), nullptr)), EZKL_ErrorCode::None);
    EXPECT_EQ(bufferIndex(), 0);
    EXPECT_EQ(submit(entry(nullptr, app.eyeTexture())), EZKL_ErrorCode::None);
    if (!c.flipsAtOnce) {
        EXPECT_EQ(bufferIndex(), 0) << "the flip waits for the fence";
        client->completePendingSubmission();
    }
    EXPECT_EQ(bufferIndex(), 1);
    const auto frame = compositor.readCompletedFrame(guid);
    EXPECT_EQ(frame.completedBuffer, 0);
    EXPECT_EQ(frame.eyes[0].frameNumber, 1u);
    EXPECT_EQ(frame.eyes[1].frameNumber, 2u);
    EXPECT_NE(frame.eyes[0].sharedHandle(), 0u);
    EXPECT_NE(frame.eyes[1].sharedHandle(), frame.eyes[0].sharedHandle());
    EXPECT_EQ(linesWith(LogSeverity::Warning, "Multiple"), 0u);
    // Nothing is left pending.
    client->completePendingSubmission();
    EXPECT_EQ(bufferIndex(), 1);
}

const FlipCase kFlipCases[] = {
    {"SyncSubmitOff", "COMPOSITOR_CLIENT_SYNC_SUBMIT=FALSE\n", true, true},
    {"FenceWaitedAtOnce", "", false, true},
    {"FenceDeferred", "", true, false},
};

INSTANTIATE_TEST_SUITE_P(Compositor, SubmitFlip, ::testing::ValuesIn(kFlipCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(Submission, AnEyeTwiceWithoutTheOtherWarnsAndIsDrawnAgain) {
    startWithLayer("COMPOSITOR_CLIENT_SYNC_SUBMIT=FALSE\n");
    EXPECT_EQ(submit(entry(tex, nullptr)), EZKL_ErrorCode::None);
    EXPECT_EQ(submit(entry(tex, nullptr)), EZKL_ErrorCode::None);
    EXPECT_EQ(linesWith(LogSeverity::Warning, "Multiple left buffers submitted without a right buffer"), 1u);
    EXPECT_EQ(submit(entry(nullptr, tex)), EZKL_ErrorCode::None);
    auto frame = compositor.readCompletedFrame(guid);
    EXPECT_EQ(frame.eyes[0].frameNumber, 2u) << "the second left eye was drawn";
    EXPECT_EQ(frame.eyes[1].frameNumber, 3u);

    EXPECT_EQ(submit(entry(nullptr, tex)), EZKL_ErrorCode::None);
    EXPECT_EQ(submit(entry(nullptr, tex)), EZKL_ErrorCode::None);
    EXPECT_EQ(linesWith(LogSeverity::Warning, "Multiple right buffers submitted without a left buffer"), 1u);
    EXPECT_EQ(bufferIndex(), 1);
    EXPECT_EQ(submit(entry(tex, nullptr)), EZKL_ErrorCode::None);
    EXPECT_EQ(bufferIndex(), 0);
    frame = compositor.readCompletedFrame(guid);
    EXPECT_EQ(frame.eyes[1].frameNumber, 5u);
    EXPECT_EQ(frame.eyes[0].frameNumber, 6u);
}

// A deferred flip not yet completed refuses the next completed frame; the application learns it must let
// WaitForRenderPose (completePendingSubmission) swap the buffers first.
TEST_F(Submission, DeferredFlipMustBeCompletedBeforeTheNextFrame) {
    startWithLayer();
    EXPECT_EQ(submit(entry(tex, tex)), EZKL_ErrorCode::None);
    EXPECT_EQ(bufferIndex(), 0);
    EXPECT_EQ(submit(entry(tex, tex)), EZKL_ErrorCode::API_CompositorNotSwapped);
    EXPECT_EQ(linesWith(LogSeverity::Warning, "Submit was called without signaling to swap compositor buffers."), 1u);
    EXPECT_EQ(bufferIndex(), 0);
    client->completePendingSubmission();
    EXPECT_EQ(bufferIndex(), 1);
    EXPECT_EQ(submit(entry(tex, tex)), EZKL_ErrorCode::None);
    client->completePendingSubmission();
    EXPECT_EQ(bufferIndex(), 0);
}

// --- The adapter ------------------------------------------------------------------------------------------

TEST_F(Submission, WrongAdapterIsRefusedAndLoggedOncePerMismatch) {
    const auto ours = win32::testing::defaultSoftwareAdapter().luid;
    compositor.setAdapterLuid(ours.LowPart + 1, ours.HighPart);
    startWithLayer("COMPOSITOR_CLIENT_SYNC_SUBMIT=FALSE\n");
    const char* line = "Client running on incorrect GPU for headset.";
    EXPECT_EQ(submit(entry(tex, tex)), EZKL_ErrorCode::Compositor_DeviceMismatch);
    EXPECT_EQ(submit(entry(tex, tex)), EZKL_ErrorCode::Compositor_DeviceMismatch);
    EXPECT_EQ(linesWith(LogSeverity::Error, line), 1u);
    EXPECT_EQ(bufferIndex(), 0);

    // The headset moves to our adapter: submissions go through, and a later mismatch is logged again.
    compositor.setAdapterLuid(ours.LowPart, ours.HighPart);
    ASSERT_EQ(client->requestAdapterId(), EZKL_ErrorCode::None);
    EXPECT_EQ(submit(entry(tex, tex)), EZKL_ErrorCode::None);
    EXPECT_EQ(bufferIndex(), 1);
    compositor.setAdapterLuid(ours.LowPart + 1, ours.HighPart);
    ASSERT_EQ(client->requestAdapterId(), EZKL_ErrorCode::None);
    EXPECT_EQ(submit(entry(tex, tex)), EZKL_ErrorCode::Compositor_DeviceMismatch);
    EXPECT_EQ(linesWith(LogSeverity::Error, line), 2u);
}

TEST_F(Submission, AdapterNotKnownYetWarnsForEachEyeAndSubmits) {
    compositor.setDefault(Zirk::GET_ADAPTER_ID, zirktest::CompositorReply::refuse(Zirk::CompositorServiceReply::NONE));
    startWithLayer("COMPOSITOR_CLIENT_SYNC_SUBMIT=FALSE\n");
    ASSERT_FALSE(client->cachedAdapterId());
    EXPECT_EQ(submit(entry(tex, tex)), EZKL_ErrorCode::None);
    EXPECT_EQ(linesWith(LogSeverity::Warning, "Compositor does not have adapter ID ready by submit"), 2u);
    EXPECT_EQ(bufferIndex(), 1);
}

// --- Textures of other graphics interfaces ----------------------------------------------------------------

TEST_F(Submission, UnsupportedTextureFirstMakesNoBackEnd) {
    startWithLayer();
    Zirk_MetalTexture metal{{Zirk_GraphicsAPI_Metal}, nullptr};
    EXPECT_EQ(submit(entry(&metal.parent, &metal.parent)), EZKL_ErrorCode::Compositor_UnableToCreateDeviceAndContext);
    // A supported texture afterwards makes the back end as usual.
    EXPECT_EQ(submit(entry(tex, tex)), EZKL_ErrorCode::None);
}

TEST_F(Submission, UnsupportedTextureOnAnExistingBackEndFails) {
    startWithLayer("COMPOSITOR_CLIENT_SYNC_SUBMIT=FALSE\n");
    ASSERT_EQ(submit(entry(tex, tex)), EZKL_ErrorCode::None);
    Zirk_MetalTexture metal{{Zirk_GraphicsAPI_Metal}, nullptr};
    EXPECT_EQ(submit(entry(&metal.parent, &metal.parent)), EZKL_ErrorCode::UnknownError);
    EXPECT_EQ(linesWith(LogSeverity::Error, "Error submitting: Invalid SZKL_CompositorTexture cast"), 1u);
    // The failure left no state saved: the next submission saves and restores again.
    EXPECT_EQ(submit(entry(tex, tex)), EZKL_ErrorCode::None);
    EXPECT_EQ(linesWith(LogSeverity::Error, "Error submitting"), 1u);
}

// --- What the compositor reads ----------------------------------------------------------------------------

// The application's image reaches the compositor: each eye's half, upright, with the pose and frame
// numbers it was submitted with; the application's pipeline state is what it was before.
TEST_F(Submission, CompositorReadsTheApplicationsImageAndPose) {
    startWithLayer();
    // The application's own render target and viewport, which the submission must leave bound.
    ComRef<win32::ID3D11Texture2D> own;
    const auto ownDesc = zirktest::textureDesc(4, 4);
    ASSERT_EQ(app.device->CreateTexture2D(&ownDesc, nullptr, own.ReleaseAndGetAddressOf()), win32::S_OK);
    ComRef<win32::ID3D11RenderTargetView> ownView;
    ASSERT_EQ(app.device->CreateRenderTargetView(own.Get(), nullptr, ownView.ReleaseAndGetAddressOf()), win32::S_OK);
    win32::ID3D11RenderTargetView* const views[] = {ownView.Get()};
    app.context->OMSetRenderTargets(1, views, nullptr);
    const win32::D3D11_VIEWPORT viewport{1, 2, 3, 4, 0, 1};
    app.context->RSSetViewports(1, &viewport);

    ASSERT_EQ(submit(entry(tex, tex)), EZKL_ErrorCode::None);
    client->completePendingSubmission();

    ComRef<win32::ID3D11RenderTargetView> bound;
    app.context->OMGetRenderTargets(1, bound.ReleaseAndGetAddressOf(), nullptr);
    EXPECT_EQ(bound.Get(), ownView.Get());
    win32::UINT viewports = 1;
    win32::D3D11_VIEWPORT boundViewport{};
    app.context->RSGetViewports(&viewports, &boundViewport);
    EXPECT_EQ(boundViewport.TopLeftX, 1.0f);
    EXPECT_EQ(boundViewport.Height, 4.0f);

    const auto frame = compositor.readCompletedFrame(guid);
    for (const auto& eye : frame.eyes) expectPose(eye.pose, pose);
    EXPECT_EQ(frame.eyes[0].frameNumber, 1u);
    EXPECT_EQ(frame.eyes[1].frameNumber, 2u);
    EXPECT_GT(frame.eyes[0].submitTime, 0u);
    EXPECT_GE(frame.eyes[1].submitTime, frame.eyes[0].submitTime);
    expectEyesShowTheImage(compositor.readCompletedPixels(guid));

    // The next frame goes to the other buffer, and its records name other textures.
    Zirk_CompositorLayerSubmitInfo next = entry(tex, tex);
    next.pose.id = 4712;
    ASSERT_EQ(submit(next), EZKL_ErrorCode::None);
    client->completePendingSubmission();
    const auto second = compositor.readCompletedFrame(guid);
    EXPECT_EQ(second.completedBuffer, 1);
    EXPECT_EQ(second.eyes[0].pose.id, 4712u);
    EXPECT_EQ(second.eyes[1].frameNumber, 4u);
    EXPECT_NE(second.eyes[0].sharedHandle(), frame.eyes[0].sharedHandle());
    expectEyesShowTheImage(compositor.readCompletedPixels(guid));

    // Destroying the client leaves the application's state alone too.
    client.reset();
    app.context->OMGetRenderTargets(1, bound.ReleaseAndGetAddressOf(), nullptr);
    EXPECT_EQ(bound.Get(), ownView.Get());
}

// Bounds that differ only at the bottom draw different images: each bounds has a mesh of its own.
TEST_F(Submission, DifferentBoundsDrawDifferentPartsOfTheTexture) {
    startWithLayer("COMPOSITOR_CLIENT_SYNC_SUBMIT=FALSE\n");
    // Left eye: the whole left half; right eye: its top nine tenths, stretched over the eye.
    ASSERT_EQ(submit(entry(tex, tex, {0.0f, 0.0f, 0.5f, 1.0f}, {0.0f, 0.0f, 0.5f, 0.9f})), EZKL_ErrorCode::None);
    const auto eyes = compositor.readCompletedPixels(guid);
    const std::size_t middleRow = std::size_t(kEye / 2) * kEye;
    const std::size_t bottomRow = std::size_t(kEye - 1) * kEye;
    const std::uint32_t top = eyePixel(0, 0, 0), bottom = eyePixel(0, 0, kEye - 1);
    EXPECT_TRUE(near(eyes[0].pixels[0], top));
    EXPECT_TRUE(near(eyes[0].pixels[middleRow], bottom));
    EXPECT_TRUE(near(eyes[1].pixels[kEye], top));
    EXPECT_TRUE(near(eyes[1].pixels[bottomRow], bottom));
    // Stretched, the right eye's middle row is still mostly the top quadrant.
    EXPECT_FALSE(near(eyes[1].pixels[middleRow], bottom)) << std::hex << eyes[1].pixels[middleRow];
    EXPECT_GT(eyes[1].pixels[middleRow] & 0xFFu, 0x80u) << std::hex << eyes[1].pixels[middleRow];
}

// A client that submits frame after frame and never waits for the compositor: every frame the compositor
// reports is whole, each eye as that frame drew it, and none is unreadable. The layers are large enough that
// a compositor reading the textures after it let go of the block's lock would still be reading when the
// client, two flips on, draws the next frame over them.
TEST_F(Submission, EveryReportedFrameIsAsDrawnWhileTheClientSubmitsWithoutWaiting) {
    constexpr int kSize = 256;
    constexpr std::uint64_t kFrames = 120;
    compositor.setLayerSize(kSize, kSize);
    configure("COMPOSITOR_CLIENT_SYNC_SUBMIT=FALSE\n");
    start();
    ASSERT_TRUE(connects());
    layerId = createLayer();
    guid = compositor.layers().back().guid;

    // A solid colour of its own for each eye of each frame; the frame's eyes carry frame numbers 2n - 1, 2n.
    const auto colour = [](std::uint64_t frame, int eye) {
        return 0xFF000000u | static_cast<std::uint32_t>(frame << (eye == 0 ? 8 : 16)) | (eye == 0 ? 0x40u : 0x80u);
    };
    const auto solidCrc = [](std::uint32_t pixel) {
        zirktest::EyePixels eye;
        eye.pixels.assign(std::size_t{kSize} * kSize, pixel);
        return zirktest::pixelsCrc32(eye);
    };
    const auto desc = zirktest::textureDesc(2 * kSize, kSize);
    ComRef<win32::ID3D11Texture2D> image;
    ASSERT_EQ(app.device->CreateTexture2D(&desc, nullptr, image.ReleaseAndGetAddressOf()), win32::S_OK);
    Zirk_DX11Texture record{{Zirk_GraphicsAPI_DirectX}, image.Get()};
    std::vector<std::uint32_t> pixels(std::size_t{2 * kSize} * kSize);

    std::mutex mutex;
    std::condition_variable told;
    std::vector<std::string> lines;
    const std::string lastFrame = " left=" + std::to_string(2 * kFrames - 1) + ":";
    zirktest::FrameReporter reporter(compositor);
    reporter.start([&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
        told.notify_all();
    });
    for (std::uint64_t frame = 1; frame <= kFrames; ++frame) {
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < 2 * kSize; ++x)
                pixels[std::size_t(y) * 2 * kSize + x] = colour(frame, x < kSize ? 0 : 1);
        app.context->UpdateSubresource(image.Get(), 0, nullptr, pixels.data(), 2 * kSize * 4, 0);
        ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None) << "frame " << frame;
    }
    {
        // Only the last frame is awaited, so that the client's textures are there for every read before it.
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(told.wait_for(lock, 20s, [&] {
            return std::any_of(lines.begin(), lines.end(),
                               [&](const std::string& line) { return line.find(lastFrame) != std::string::npos; });
        })) << "the last frame was not reported";
    }
    reporter.stop();

    ASSERT_FALSE(lines.empty());
    std::size_t wrong = 0;
    for (const std::string& line : lines) {
        unsigned long long left = 0, right = 0;
        unsigned leftCrc = 0, rightCrc = 0;
        const int read = std::sscanf(line.c_str(), "frame layer=0 left=%llu:256x256:28:%8x right=%llu:256x256:28:%8x",
                                     &left, &leftCrc, &right, &rightCrc);
        const std::uint64_t frame = (left + 1) / 2;
        const bool whole = read == 4 && left % 2 == 1 && right == left + 1 && frame >= 1 && frame <= kFrames &&
                           leftCrc == solidCrc(colour(frame, 0)) && rightCrc == solidCrc(colour(frame, 1));
        if (!whole && wrong++ < 5) ADD_FAILURE() << "not the frame it names: " << line;
    }
    EXPECT_EQ(wrong, 0u) << "of " << lines.size() << " lines";
    // The default fake answers this machine's adapter, the one the application draws on.
    EXPECT_EQ(linesWith(LogSeverity::Warning, "Adapter not found"), 0u);
    EXPECT_EQ(linesWith(LogSeverity::Error, "Client running on incorrect GPU for headset."), 0u);
}

// A program that submits one frame and destroys its compositor client at once, before the compositor has got
// to that frame: the destroy flips a frame whose fence was still pending (the default, synchronised submit)
// and waits for the compositor to begin a frame, when it takes hold of the textures the layer block names,
// before the client lets go of them. So the frame is reported as drawn, with its CRCs, whenever the report
// looks. The fake's frames are given by the test, one once the destroy waits for it.
struct LastFrameCase {
    const char* name;
    const char* config;
};

class LastFrame : public Submission, public ::testing::WithParamInterface<LastFrameCase> {};

TEST_P(LastFrame, AFrameSubmittedRightBeforeTheClientIsDestroyedIsReportedAsDrawn) {
    timing.lastFrameWait(std::chrono::seconds(60));
    startWithLayer(GetParam().config);
    // A solid colour per eye.
    const auto solid = [](int eye, int, int) { return eye == 0 ? 0xFF204080u : 0xFF806040u; };
    const auto desc = zirktest::textureDesc(2 * kEye, kEye);
    ComRef<win32::ID3D11Texture2D> image;
    ASSERT_EQ(app.device->CreateTexture2D(&desc, nullptr, image.ReleaseAndGetAddressOf()), win32::S_OK);
    std::vector<std::uint32_t> pixels(std::size_t{2 * kEye} * kEye);
    for (int y = 0; y < kEye; ++y)
        for (int x = 0; x < 2 * kEye; ++x) pixels[std::size_t(y) * 2 * kEye + x] = solid(x / kEye, x % kEye, y);
    app.context->UpdateSubresource(image.Get(), 0, nullptr, pixels.data(), 2 * kEye * 4, 0);
    Zirk_DX11Texture record{{Zirk_GraphicsAPI_DirectX}, image.Get()};

    zirktest::FrameReporter reporter(compositor);
    ASSERT_EQ(submit(entry(&record.parent, &record.parent)), EZKL_ErrorCode::None);
    EXPECT_TRUE(destroyClientAcrossOneFrame()) << "the destroy waited for the compositor's next frame";
    EXPECT_EQ(reporter.poll(), std::vector<std::string>{firstFrameReportLine(solid)});
}

INSTANTIATE_TEST_SUITE_P(Compositor, LastFrame,
                         ::testing::Values(LastFrameCase{"Synchronised", ""},
                                           LastFrameCase{"Unsynchronised", "COMPOSITOR_CLIENT_SYNC_SUBMIT=FALSE\n"}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// A compositor that stopped answering begins no frame: a destroy after the client saw it go does not wait for
// one, however long the wait it may take (a frame is given if it does wait, so that the test ends either way).
TEST_F(Submission, TheDestroyWaitsForNoFrameWhileNoCompositorIsConnected) {
    timing.lastFrameWait(std::chrono::minutes(10));
    startWithLayer("COMPOSITOR_CLIENT_SYNC_SUBMIT=FALSE\n");
    compositor.pauseFrames();
    ASSERT_EQ(submit(entry(tex, tex)), EZKL_ErrorCode::None);
    ASSERT_EQ(bufferIndex(), 1) << "flipped";
    timing.heartbeatTimeout(200ms);
    compositor.stop();
    ASSERT_TRUE(zirktest::eventually([&] { return !isReady(); }));
    EXPECT_FALSE(destroyClientAcrossOneFrame()) << "the destroy waited for a frame";
}

// A compositor that begins no frame holds the destroy for the wait's bound, 200 ms, and no longer.
TEST_F(Submission, TheDestroyWaitsForAStalledCompositorForItsBound) {
    startWithLayer("COMPOSITOR_CLIENT_SYNC_SUBMIT=FALSE\n");
    compositor.pauseFrames();
    ASSERT_EQ(submit(entry(tex, tex)), EZKL_ErrorCode::None);
    const auto start = std::chrono::steady_clock::now();
    client.reset();
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(tookMs, 200);
    EXPECT_LT(tookMs, 200 + 10000) << "a loaded machine's margin included";
}

// --- The renderer's own back end --------------------------------------------------------------------------

class RendererBackend : public Submission {
protected:
    std::shared_ptr<Zirk::IRenderingBackend> own = Zirk::createBackend(nullptr, Zirk::kBackendFlagDirect3D);
};

TEST_F(RendererBackend, NeedsExactlyOneLayer) {
    compositor.setLayerSize(kEye, kEye);
    configure();
    start();
    ASSERT_TRUE(connects());
    EXPECT_EQ(client->SetRenderingBackend(nullptr), EZKL_ErrorCode::Compositor_UnableToCreateDeviceAndContext);
    EXPECT_EQ(client->SetRenderingBackend(own.get()), EZKL_ErrorCode::UnknownError) << "no layer";
    layerId = createLayer();
    createLayer();
    EXPECT_EQ(client->SetRenderingBackend(own.get()), EZKL_ErrorCode::UnknownError) << "two layers";
    EXPECT_EQ(zirktest::messageOf<std::runtime_error>([&] { client->GetLayerTexture(layerId, Zirk_Eye_Left); }),
              "backend not initialized");
}

TEST_F(RendererBackend, MakesFourTexturesThatTheRendererDrawsInto) {
    compositor.pauseFrames();  // a frame's start takes the block's lock for a moment
    startWithLayer();
    ASSERT_EQ(client->SetRenderingBackend(own.get()), EZKL_ErrorCode::None);
    EXPECT_EQ(bufferIndex(), 1) << "flipped once by the unlock";
    EXPECT_EQ(compositor.layerBytes(guid).at(zirktest::kLayerLockOffset), 0) << "the block is unlocked again";

    EXPECT_EQ(zirktest::messageOf<std::runtime_error>([&] { client->GetLayerTexture(layerId, Zirk_Eye_Left); }),
              "layer not locked");
    EXPECT_EQ(zirktest::messageOf<std::runtime_error>([&] { client->GetLayerTexture(layerId + 5, Zirk_Eye_Left); }),
              "Invalid layer texture requested: " + std::to_string(layerId + 5));

    std::set<Zirk::IRenderTexture*> seen;
    for (int frame = 0; frame < 2; ++frame) {
        ASSERT_EQ(client->LockLayer(layerId), EZKL_ErrorCode::None);
        const int buffer = bufferIndex();
        Zirk::IRenderTexture* left = client->GetLayerTexture(layerId, Zirk_Eye_Left);
        // Any eye but the left is the right one.
        Zirk::IRenderTexture* right = client->GetLayerTexture(layerId, Zirk_Eye_Both);
        ASSERT_NE(left, nullptr);
        ASSERT_NE(right, nullptr);
        EXPECT_EQ(left->size(), glm::ivec2(kEye, kEye));
        seen.insert(left);
        seen.insert(right);
        // Their descriptions are in the block's records of this buffer.
        const auto bytes = compositor.layerBytes(guid);
        const std::size_t leftRecord = zirktest::layerRecordOffset(0, buffer);
        const std::size_t rightRecord = zirktest::layerRecordOffset(1, buffer);
        EXPECT_TRUE(std::equal(left->sharedInfo()->bytes.begin(), left->sharedInfo()->bytes.end(),
                               bytes.begin() + static_cast<std::ptrdiff_t>(leftRecord)));
        EXPECT_TRUE(std::equal(right->sharedInfo()->bytes.begin(), right->sharedInfo()->bytes.end(),
                               bytes.begin() + static_cast<std::ptrdiff_t>(rightRecord)));
        client->UnlockLayer(layerId);
        EXPECT_EQ(zirktest::messageOf<std::runtime_error>([&] { client->GetLayerTexture(layerId, Zirk_Eye_Right); }),
                  "layer not locked");
    }
    EXPECT_EQ(seen.size(), 4u);

    EXPECT_EQ(client->SetRenderingBackend(own.get()), EZKL_ErrorCode::None) << "the same back end again";
    auto another = Zirk::createBackend(nullptr, Zirk::kBackendFlagDirect3D);
    EXPECT_EQ(client->SetRenderingBackend(another.get()), EZKL_ErrorCode::Compositor_UnableToCreateDeviceAndContext);
    EXPECT_EQ(linesWith(LogSeverity::Error, "Fixme: compositor client changing backends"), 1u);
}

TEST_F(RendererBackend, ALayerWithoutTexturesHasNoneToGive) {
    startWithLayer("COMPOSITOR_CLIENT_SYNC_SUBMIT=FALSE\n");
    ASSERT_EQ(submit(entry(tex, tex)), EZKL_ErrorCode::None);
    const std::int32_t second = createLayer();
    ASSERT_EQ(client->LockLayer(second), EZKL_ErrorCode::None);
    EXPECT_EQ(zirktest::messageOf<std::runtime_error>([&] { client->GetLayerTexture(second, Zirk_Eye_Left); }),
              "no textures for layer");
    client->UnlockLayer(second);
    // The submitting client's back end stays: another one is refused.
    EXPECT_EQ(client->SetRenderingBackend(own.get()), EZKL_ErrorCode::Compositor_UnableToCreateDeviceAndContext);
}

// The renderer's frame, completed by UnlockLayer, is the last flip as much as a submitted one: the destroy
// waits for the compositor to begin a frame after it, which then holds the frame's textures.
TEST_F(RendererBackend, TheDestroyWaitsForAFrameAfterTheLastUnlock) {
    timing.lastFrameWait(std::chrono::seconds(60));
    compositor.pauseFrames();  // no frame looks at the block before the destroy
    startWithLayer();
    ASSERT_EQ(client->SetRenderingBackend(own.get()), EZKL_ErrorCode::None);
    ASSERT_EQ(client->LockLayer(layerId), EZKL_ErrorCode::None);
    // Asking for a texture names it in the block.
    ASSERT_NE(client->GetLayerTexture(layerId, Zirk_Eye_Left), nullptr);
    ASSERT_NE(client->GetLayerTexture(layerId, Zirk_Eye_Right), nullptr);
    client->UnlockLayer(layerId);
    EXPECT_TRUE(destroyClientAcrossOneFrame()) << "the destroy waited for the compositor's next frame";
    std::array<zirktest::EyePixels, 2> eyes;
    ASSERT_NO_THROW(eyes = compositor.readCompletedPixels(guid)) << "the compositor holds the frame's textures";
    for (const auto& eye : eyes) EXPECT_EQ(eye.width, std::uint32_t(kEye));
}

// --- A compositor that keeps the block locked -------------------------------------------------------------

// The flip gives up after the block lock's limit instead of holding the application for ever.
TEST_F(Submission, BlockLockHeldByTheCompositorFailsTheSubmission) {
    startWithLayer("COMPOSITOR_CLIENT_SYNC_SUBMIT=FALSE\n");
    compositor.lockLayer(guid);
    EXPECT_EQ(submit(entry(tex, tex)), EZKL_ErrorCode::UnknownError);
    EXPECT_EQ(linesWith(LogSeverity::Error, "Error submitting: Timed out waiting for the block lock of layer " + guid),
              1u);
    EXPECT_EQ(bufferIndex(), 0);
    ASSERT_TRUE(compositor.unlockLayer(guid));
    // Released, the next frame goes through.
    EXPECT_EQ(submit(entry(tex, tex)), EZKL_ErrorCode::None);
    EXPECT_EQ(bufferIndex(), 1);
}

// --- A compositor that is restarted ----------------------------------------------------------------------

// The fake compositor's program, reporting each frame it reads (doubles/FrameReporter.h); restart() ends it
// and starts a new one on its port, as a compositor process that is killed and started again.
class CompositorProgram {
public:
    CompositorProgram() { program_.emplace(ZIRK_FAKE_COMPOSITOR, arguments({}), Output::Keep); }

    int port() const { return program_->port(); }
    std::optional<std::string> readLine() { return program_->readLine(20s); }
    // True when the program ended cleanly and the new one serves on the same port.
    bool restart() {
        const int port = program_->port();
        const bool ended = program_->terminate() == 0;
        program_.reset();
        program_.emplace(ZIRK_FAKE_COMPOSITOR, arguments({"--port", std::to_string(port)}), Output::Keep);
        return ended && program_->port() == port;
    }

private:
    using Output = zirktest::ServingProgram::Output;

    static std::vector<std::string> arguments(std::vector<std::string> more) {
        const std::string eye = std::to_string(SubmissionFixture::kEye);
        more.insert(more.end(), {"--width", eye, "--height", eye, "--report"});
        return more;
    }

    std::optional<zirktest::ServingProgram> program_;
};

class RestartedCompositor : public zirktest::BasicCompositorClientFixture<CompositorProgram>,
                            public ::testing::Test {
protected:
    // One frame of both eyes, flipped before it returns.
    void submitFrame(std::int32_t layerId) {
        Zirk_CompositorLayerSubmitInfo info{};
        info.layerId = layerId;
        info.left = {app.eyeTexture(), {0.0f, 0.0f, 0.5f, 1.0f}};
        info.right = {app.eyeTexture(), {0.5f, 0.0f, 1.0f, 1.0f}};
        ASSERT_EQ(client->SubmitGroup(&info, 1), EZKL_ErrorCode::None);
        client->completePendingSubmission();
    }

    D3DApplication app;
    zirktest::ClientTimingSet clientEnd{client};  // after the application: the client ends first
};

// The client notices the new compositor, connects again and announces its layer again; the frames it submits
// from then on reach the new compositor, which finds them in the block the client kept.
TEST_F(RestartedCompositor, SeesTheFramesSubmittedAfterTheReconnection) {
    configure();
    start();
    ASSERT_TRUE(connects());
    const Zirk_CompositorLayerCreateInfo info{Zirk_CompositorLayerType_Base, false, Zirk_AlphaMode_Auto, false, false};
    Zirk_CompositorLayer layer{};
    ASSERT_EQ(client->CreateLayer(&info, &layer), EZKL_ErrorCode::None);
    ASSERT_NO_FATAL_FAILURE(submitFrame(layer.layerId));
    // "frame layer=0 left=1:<left eye> right=2:<right eye>"
    const std::optional<std::string> before = compositor.readLine();
    ASSERT_TRUE(before) << "the first compositor saw no frame";
    const std::string leftStart = "frame layer=0 left=1:", rightStart = " right=2:";
    const std::size_t right = before->find(rightStart);
    ASSERT_TRUE(before->rfind(leftStart, 0) == 0 && right != std::string::npos) << *before;
    const std::string leftEye = before->substr(leftStart.size(), right - leftStart.size());
    const std::string rightEye = before->substr(right + rightStart.size());

    ASSERT_TRUE(compositor.restart());
    ASSERT_TRUE(zirktest::eventually(
        [&] { return linesWith(LogSeverity::Debug, "Connection to service succeeded!") >= 2; }));
    ASSERT_TRUE(reconnected());
    ASSERT_NO_FATAL_FAILURE(submitFrame(layer.layerId));
    // The new compositor may first report the frame that was in the block when it took the block over.
    std::optional<std::string> after = compositor.readLine();
    if (after == *before) after = compositor.readLine();
    ASSERT_TRUE(after) << "the restarted compositor saw no frame";
    EXPECT_EQ(*after, "frame layer=0 left=3:" + leftEye + " right=4:" + rightEye);
    EXPECT_EQ(linesWith(LogSeverity::Warning, "Re-added layer "), 0u) << "the new compositor named the layer's block";
}

}  // namespace
