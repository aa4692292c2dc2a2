// The steps of frame submission on a scripted back end handed over through SetRenderingBackend: the
// application's state saved once per call and put back on every path, the meshes per bounds, the fences,
// and the order of the teardown.
#include "compositor/SubmissionFixture.h"

#include "RenderFakes.h"

#include <limits>
#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using zirktest::SubmissionFixture;

class ScriptedFence : public Zirk::IFence {
public:
    ScriptedFence(std::shared_ptr<Zirk::IRenderingBackend> owner, bool canDefer,
                  std::shared_ptr<std::vector<std::string>> j)
        : IFence(std::move(owner), canDefer), journal(std::move(j)) {}
    // Only journals "wait", so a test can tell where the wait falls between the back end's "cache"
    // and "restore" entries.
    void wait() override { journal->push_back("wait"); }
    std::shared_ptr<std::vector<std::string>> journal;
};

// None makes createFence return null. AtOnce builds a ScriptedFence with canDefer false, and
// Deferred builds one with canDefer true.
enum class FenceKind { None, AtOnce, Deferred };

// Records what the client asks of it in one journal; fails on request.
class ScriptedBackend : public zirktest::FakeBackend {
public:
    explicit ScriptedBackend(std::int32_t api) : FakeBackend(api) {}

    // Throws on a second save before a restore, so a nested CacheState fails the test. The cached
    // flag is what the tests check at the end.
    void CacheState() override {
        if (cached) throw std::runtime_error("CacheState called with existing cache");
        cached = true;
        journal->push_back("cache");
    }
    // Throws when nothing was saved, so every restore must follow exactly one save.
    void RestoreState() override {
        if (!cached) throw std::runtime_error("RestoreState called with no cache");
        cached = false;
        journal->push_back("restore");
    }
    std::unique_ptr<Zirk::IFence> createFence() override {
        if (fence == FenceKind::None) return nullptr;
        return std::make_unique<ScriptedFence>(shared_from_this(), fence == FenceKind::Deferred, journal);
    }
    std::shared_ptr<Zirk::ITexture> createTextureFromPointer(const Zirk_CompositorTexture& texture) override {
        // With noTextures set, each application texture pointer fails to resolve, which the client
        // reports as Compositor_UnableToUseTexture.
        if (noTextures) return nullptr;
        return FakeBackend::createTextureFromPointer(texture);
    }
    std::shared_ptr<Zirk::IRenderTexture> createRenderTexture(std::int32_t width, std::int32_t height,
                                                              Zirk::SharedTextureAccess) override {
        // With noRenderTextures set, both SetRenderingBackend and a layer's first submission fail
        // to get render textures.
        if (noRenderTextures) return nullptr;
        Zirk::RenderTextureDesc desc;
        auto texture = std::make_shared<zirktest::FakeTexture>(shared_from_this(), glm::ivec2(width, height), true);
        auto log = journal;
        // The callback copies the journal pointer rather than this, so the destruction is still
        // journaled after the back end has gone.
        texture->onDestroy = [log] { log->push_back("render texture gone"); };
        desc.texture = texture;
        Zirk::SharedTextureInfo info;
        // A per-back-end counter makes each render texture's shared info differ in its first byte.
        // The cast to uint8_t wraps after 255.
        info.bytes[0] = static_cast<std::uint8_t>(++renderTextures);
        desc.sharedInfo = info;
        return std::make_shared<zirktest::FakeRenderTexture>(shared_from_this(), std::move(desc));
    }
    std::shared_ptr<Zirk::IMesh> createMesh(std::vector<Zirk::Vertex> vertices,
                                            std::vector<std::uint32_t> indices) override {
        // The vertex list is copied before it is moved into the base call, so tests can count mesh
        // creations and read texture coordinates.
        meshes.push_back(vertices);
        auto mesh = FakeBackend::createMesh(std::move(vertices), std::move(indices));
        // The list is held weakly, so liveMeshes counts only the meshes something else still keeps
        // alive.
        madeMeshes.push_back(mesh);
        return mesh;
    }
    std::size_t liveMeshes() const {
        return static_cast<std::size_t>(std::count_if(madeMeshes.begin(), madeMeshes.end(),
                                                      [](const auto& mesh) { return !mesh.expired(); }));
    }

    // Shared so that fences and texture callbacks write to the same list, and a test can keep it
    // after releasing the back end.
    std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();
    bool cached = false;
    FenceKind fence = FenceKind::None;
    bool noTextures = false;
    bool noRenderTextures = false;
    int renderTextures = 0;
    std::vector<std::vector<Zirk::Vertex>> meshes;
    std::vector<std::weak_ptr<Zirk::IMesh>> madeMeshes;
};

class SubmissionSteps : public SubmissionFixture, public ::testing::Test {
protected:
    // The scripted back end's adapter is the headset's.
    void startWith(std::int32_t api = Zirk_GraphicsAPI_DirectX) {
        // The adapter id is set before the back end is handed over. The WrongAdapter case changes
        // it later.
        compositor.setAdapterLuid(50081u, 0);
        backend = std::make_shared<ScriptedBackend>(api);
        record.graphicsAPI = api;
        startWithLayer();
        // The back end is owned by the fixture's shared_ptr, which createFence and
        // createRenderTexture need because they call shared_from_this.
        ASSERT_EQ(client->SetRenderingBackend(backend.get()), EZKL_ErrorCode::None);
        // Clearing here drops whatever SetRenderingBackend journaled, so counts cover only the
        // submissions that follow.
        backend->journal->clear();
    }
    std::size_t count(const std::string& what) const {
        return static_cast<std::size_t>(std::count(backend->journal->begin(), backend->journal->end(), what));
    }

    std::shared_ptr<ScriptedBackend> backend;
    // One record serves as both eyes' texture. Its graphicsAPI matches the back end's unless a
    // case overrides it.
    Zirk_CompositorTexture record{Zirk_GraphicsAPI_DirectX};
};

// --- The application's state: saved once per call, put back on every path ------------------------------------

enum class Failure { None, NoTextureOfThePointer, NoRenderTexture, WrongAdapter, TextureOfAnotherInterface };

struct SaverCase {
    const char* name;
    Failure failure;
    EZKL_ErrorCode expected;
    std::size_t saves;  // 0: failed before anything was drawn
};

// Lets gtest print the case name instead of the struct's bytes.
void PrintTo(const SaverCase& c, std::ostream* os) { *os << c.name; }

class StateSaver : public SubmissionSteps, public ::testing::WithParamInterface<SaverCase> {};

// On every path there is either no save or exactly one save with one restore. A false cached flag
// at the end means the restore matched the save.
TEST_P(StateSaver, OneSaveAndOneRestorePerCall) {
    const SaverCase& c = GetParam();
    startWith();
    switch (c.failure) {
        case Failure::None:
            break;
        case Failure::NoTextureOfThePointer:
            backend->noTextures = true;
            break;
        case Failure::NoRenderTexture:
            // A layer whose textures are made by its first submission.
            layerId = createLayer();
            // Set only after startWith, because SetRenderingBackend itself needs render textures
            // (see NoRenderTexturesLeaveNoBackEnd).
            backend->noRenderTextures = true;
            break;
        case Failure::WrongAdapter:
            compositor.setAdapterLuid(1u, 0);
            // The client must re-read the adapter id to see the mismatch. The submission then
            // fails before any state is saved, hence 0 saves.
            ASSERT_EQ(client->requestAdapterId(), EZKL_ErrorCode::None);
            break;
        case Failure::TextureOfAnotherInterface:
            // The texture claims Metal while the back end is DirectX. This fails after the save,
            // with UnknownError.
            record.graphicsAPI = Zirk_GraphicsAPI_Metal;
            break;
    }
    EXPECT_EQ(submit(entry(&record, &record)), c.expected);
    EXPECT_EQ(count("cache"), c.saves);
    EXPECT_EQ(count("restore"), c.saves);
    EXPECT_FALSE(backend->cached);
}

const SaverCase kSaverCases[] = {
    {"BothEyesDrawn", Failure::None, EZKL_ErrorCode::None, 1},
    {"NoTextureOfThePointer", Failure::NoTextureOfThePointer, EZKL_ErrorCode::Compositor_UnableToUseTexture, 1},
    {"NoRenderTexture", Failure::NoRenderTexture, EZKL_ErrorCode::Compositor_ErrorCreatingTexturesOnDevice, 1},
    {"WrongAdapter", Failure::WrongAdapter, EZKL_ErrorCode::Compositor_DeviceMismatch, 0},
    {"TextureOfAnotherInterface", Failure::TextureOfAnotherInterface, EZKL_ErrorCode::UnknownError, 1},
};

INSTANTIATE_TEST_SUITE_P(Compositor, StateSaver, ::testing::ValuesIn(kSaverCases),
                         [](const auto& param) { return std::string(param.param.name); });

// The render texture failure is logged once and does not spoil the layer. The next submission
// creates the textures and succeeds.
TEST_F(SubmissionSteps, NoRenderTextureIsLogged) {
    startWith();
    layerId = createLayer();
    backend->noRenderTextures = true;
    EXPECT_EQ(submit(entry(&record, &record)), EZKL_ErrorCode::Compositor_ErrorCreatingTexturesOnDevice);
    EXPECT_EQ(linesWith(LogSeverity::Error, "Unable to create shared render texture"), 1u);
    // Textures made later serve the layer.
    backend->noRenderTextures = false;
    EXPECT_EQ(submit(entry(&record, &record)), EZKL_ErrorCode::None);
}

// --- Meshes -------------------------------------------------------------------------------------------------

TEST_F(SubmissionSteps, OneMeshPerBounds) {
    startWith();
    const Zirk_TextureBounds whole{0.0f, 0.0f, 0.5f, 1.0f}, shorter{0.0f, 0.0f, 0.5f, 0.9f};
    ASSERT_EQ(submit(entry(&record, &record, whole, shorter)), EZKL_ErrorCode::None);
    // Two different bounds make two meshes. Swapping them between the eyes on the second
    // submission makes none.
    ASSERT_EQ(backend->meshes.size(), 2u);
    ASSERT_EQ(submit(entry(&record, &record, shorter, whole)), EZKL_ErrorCode::None);
    EXPECT_EQ(backend->meshes.size(), 2u) << "both bounds are known";
    // The second mesh samples down to 0.9 (vertex 0 is the bottom left corner).
    EXPECT_FLOAT_EQ(backend->meshes[0][0].texR.y, 1.0f);
    EXPECT_FLOAT_EQ(backend->meshes[1][0].texR.y, 0.9f);
}

// Bounds holding a NaN keep one mesh each and leave the lookup of the others intact.
TEST_F(SubmissionSteps, NanBoundsDoNotConfuseTheMeshes) {
    startWith();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Zirk_TextureBounds bounds[] = {{0.0f, 0.0f, 0.5f, 1.0f}, {nan, 0.0f, 0.5f, 1.0f}, {0.0f, nan, 0.5f, 1.0f},
                                         {0.5f, 0.0f, 1.0f, 1.0f}};
    // Round one makes four meshes. Round two must find all four again, although a NaN compares
    // unequal even to itself under ordinary float comparison.
    for (int round = 0; round < 2; ++round)
        for (const Zirk_TextureBounds& b : bounds) ASSERT_EQ(submit(entry(&record, &record, b, b)), EZKL_ErrorCode::None);
    EXPECT_EQ(backend->meshes.size(), 4u);
}

// Bounds that change every frame keep the meshes of the last 16 bounds alive, no more; those 16 are not made
// again.
TEST_F(SubmissionSteps, ChangingBoundsKeepTheMeshesOfTheLastSixteen) {
    startWith();
    constexpr int kFrames = 200, kKept = 16;
    const auto bounds = [](int frame) {
        // right = 0.5 + frame/800, so frame 0 gives 0.5 and frame 199 gives 0.74875. Every frame's
        // bounds differ, which is why 200 meshes are made.
        const float right = 0.5f + static_cast<float>(frame) / (4.0f * kFrames);
        return Zirk_TextureBounds{0.0f, 0.0f, right, 1.0f};
    };
    for (int frame = 0; frame < kFrames; ++frame)
        ASSERT_EQ(submit(entry(&record, &record, bounds(frame), bounds(frame))), EZKL_ErrorCode::None);
    EXPECT_EQ(backend->meshes.size(), std::size_t(kFrames));
    EXPECT_LE(backend->liveMeshes(), std::size_t(kKept));
    // Replaying frames 184 to 199 three times must hit the kept meshes and create nothing new.
    for (int round = 0; round < 3; ++round)
        for (int frame = kFrames - kKept; frame < kFrames; ++frame)
            ASSERT_EQ(submit(entry(&record, &record, bounds(frame), bounds(frame))), EZKL_ErrorCode::None);
    EXPECT_EQ(backend->meshes.size(), std::size_t(kFrames)) << "the last 16 bounds are known";
}

TEST_F(SubmissionSteps, OpenGlMeshesSampleUpsideDown) {
    startWith(Zirk_GraphicsAPI_OpenGL);
    ASSERT_EQ(submit(entry(&record, &record, {0.0f, 0.1f, 0.5f, 0.9f}, {0.5f, 0.1f, 1.0f, 0.9f})),
              EZKL_ErrorCode::None);
    ASSERT_EQ(backend->meshes.size(), 2u);
    // The bottom left corner samples the bounds' top: GL rows run bottom-up.
    EXPECT_FLOAT_EQ(backend->meshes[0][0].texR.x, 0.0f);
    // With bounds from 0.1 to 0.9, vertex 0 takes 0.1 and vertex 1 takes 0.9, the reverse of the
    // DirectX case in OneMeshPerBounds.
    EXPECT_FLOAT_EQ(backend->meshes[0][0].texR.y, 0.1f);
    EXPECT_FLOAT_EQ(backend->meshes[0][1].texR.y, 0.9f);
    // The right eye's mesh starts at its own bounds' left edge, 0.5.
    EXPECT_FLOAT_EQ(backend->meshes[1][0].texR.x, 0.5f);
}

// --- Fences -------------------------------------------------------------------------------------------------

struct FenceCase {
    const char* name;
    FenceKind fence;
    std::vector<std::string> journalAfterSubmit;
};

void PrintTo(const FenceCase& c, std::ostream* os) { *os << c.name; }

class Fences : public SubmissionSteps, public ::testing::WithParamInterface<FenceCase> {};

// Only a deferred fence holds the buffer flip back at submit. After completePendingSubmission
// every case has flipped, and any fence made was waited on exactly once.
TEST_P(Fences, TheFlipFollowsTheFence) {
    const FenceCase& c = GetParam();
    startWith();
    backend->fence = c.fence;
    const int before = bufferIndex();
    ASSERT_EQ(submit(entry(&record, &record)), EZKL_ErrorCode::None);
    EXPECT_EQ(*backend->journal, c.journalAfterSubmit);
    EXPECT_EQ(bufferIndex() != before, c.fence != FenceKind::Deferred);
    // Called in every case, including NoneMade and WaitedAtOnce, where by then the buffer has
    // already flipped.
    client->completePendingSubmission();
    EXPECT_NE(bufferIndex(), before);
    EXPECT_EQ(std::count(backend->journal->begin(), backend->journal->end(), "wait"),
              c.fence == FenceKind::None ? 0 : 1);
}

// An AtOnce wait happens inside the saved state. A Deferred wait is absent from the journal at
// submit time and comes with completePendingSubmission.
const FenceCase kFenceCases[] = {
    {"NoneMade", FenceKind::None, {"cache", "restore"}},
    {"WaitedAtOnce", FenceKind::AtOnce, {"cache", "wait", "restore"}},
    {"Deferred", FenceKind::Deferred, {"cache", "restore"}},
};

INSTANTIATE_TEST_SUITE_P(Compositor, Fences, ::testing::ValuesIn(kFenceCases),
                         [](const auto& param) { return std::string(param.param.name); });

// Every layer of a group completed in one call flips with the one fence, after one save of the state.
TEST_F(SubmissionSteps, LayersOfOneGroupFlipTogether) {
    startWith();
    backend->fence = FenceKind::Deferred;
    const std::int32_t firstLayer = layerId;
    const std::string firstGuid = guid;
    const std::int32_t secondLayer = createLayer();
    const std::string secondGuid = compositor.layers().back().guid;
    auto indexOf = [&](const std::string& g) {
        // Reads a layer's buffer index straight from its shared bytes, so each layer's flip is
        // checked separately.
        return int(compositor.layerBytes(g).at(zirktest::kLayerBufferIndexOffset));
    };
    const int firstBefore = indexOf(firstGuid), secondBefore = indexOf(secondGuid);

    Zirk_CompositorLayerSubmitInfo group[2] = {entry(&record, &record), entry(&record, &record)};
    group[0].layerId = firstLayer;
    group[1].layerId = secondLayer;
    // Both layers share one save and restore and neither flips at submit. One completion flips
    // both, after a single wait.
    ASSERT_EQ(client->SubmitGroup(group, 2), EZKL_ErrorCode::None);
    EXPECT_EQ(*backend->journal, (std::vector<std::string>{"cache", "restore"}));
    EXPECT_EQ(indexOf(firstGuid), firstBefore);
    EXPECT_EQ(indexOf(secondGuid), secondBefore);
    client->completePendingSubmission();
    EXPECT_NE(indexOf(firstGuid), firstBefore);
    EXPECT_NE(indexOf(secondGuid), secondBefore);
    EXPECT_EQ(count("wait"), 1u);
    EXPECT_EQ(compositor.readCompletedFrame(secondGuid).eyes[1].frameNumber, 2u);
}

// --- SetRenderingBackend and the teardown --------------------------------------------------------------------

TEST_F(SubmissionSteps, NoRenderTexturesLeaveNoBackEnd) {
    // Set up by hand, because startWith asserts that SetRenderingBackend succeeds and here it must
    // fail.
    compositor.setAdapterLuid(50081u, 0);
    backend = std::make_shared<ScriptedBackend>(Zirk_GraphicsAPI_DirectX);
    backend->noRenderTextures = true;
    compositor.pauseFrames();  // a frame's start takes the block's lock for a moment
    startWithLayer();
    EXPECT_EQ(client->SetRenderingBackend(backend.get()), EZKL_ErrorCode::Compositor_UnableToCreateDeviceAndContext);
    // Although SetRenderingBackend failed, the layer's block was unlocked, which is why its buffer
    // index reads 1.
    EXPECT_EQ(bufferIndex(), 1) << "unlocked, and so flipped, all the same";
    EXPECT_EQ(compositor.layerBytes(guid).at(zirktest::kLayerLockOffset), 0);
    // After the failure, GetLayerTexture throws instead of returning a texture.
    EXPECT_EQ(zirktest::messageOf<std::runtime_error>([&] { client->GetLayerTexture(layerId, Zirk_Eye_Left); }),
              "backend not initialized");
    backend->noRenderTextures = false;
    // The failed call leaves nothing behind that blocks a retry, so a second call succeeds once
    // render textures can be made.
    EXPECT_EQ(client->SetRenderingBackend(backend.get()), EZKL_ErrorCode::None);
}

// The client's objects go inside a saved state; the caller's back end outlives them even when the caller
// let go of it first. The frame whose fence was pending is waited on first, and handed over: its submit
// returned 0.
TEST_F(SubmissionSteps, TeardownReleasesEverythingInsideASavedState) {
    startWith();
    backend->fence = FenceKind::Deferred;
    // The deferred fence leaves this frame pending, so tearing down the client has a wait to do.
    ASSERT_EQ(submit(entry(&record, &record)), EZKL_ErrorCode::None);
    // A copy of the journal is kept because the back end is released before the client.
    const auto journal = backend->journal;
    journal->clear();
    const std::weak_ptr<ScriptedBackend> weak = backend;
    backend.reset();
    client.reset();
    // The wait comes first, outside the saved state. All four render textures the back end made
    // are destroyed between one cache and one restore.
    const std::vector<std::string> expected = {"wait",  "cache", "render texture gone", "render texture gone",
                                               "render texture gone", "render texture gone", "restore"};
    EXPECT_EQ(*journal, expected);
    // The back end expires only with the client, so the client held it until its teardown ended.
    EXPECT_TRUE(weak.expired());
}

}  // namespace
