// Frame submission and the internal operations of renderers that draw into the layers' textures.
#include "compositor/ZirkCompositorClient.h"
#include "compositor/RenderingState.h"

#include "render/BackendFactory.h"
#include "render/IRenderPass.h"
#include "render/ITexture.h"
#include "render/OtherContextCurrent.h"
#include "render/QuadMesh.h"
#include "render/RenderPassFor.h"

#include "RuntimeCommon/Config.h"
#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/SteadyClock.h"
#include "RuntimeCommon/SystemUtils.h"
#include "RuntimeCommon/TraceBridge.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Zirk {

using LayerList = std::vector<std::shared_ptr<SZKL_ClientLayerInfo>>;

// The application's pipeline state around one SubmitGroup call: saved by its first drawn eye, put back
// when the call ends, on every path.
class ZirkCompositorClient::GroupStateSaver {
public:
    GroupStateSaver() = default;
    GroupStateSaver(const GroupStateSaver&) = delete;
    GroupStateSaver& operator=(const GroupStateSaver&) = delete;
    // Runs the restore action if a path left it armed, such as an early return after a failed eye,
    // and logs any exception so the destructor never throws.
    ~GroupStateSaver() {
        try {
            run();
        } catch (...) {
            LogLine(LogSeverity::Error, "Error restoring the application's rendering state: ")
                << currentExceptionText();
        }
    }

    // Tells submitEye whether this group has already cached the application's state. Only the
    // first drawn eye saves it, so the cached state is the one from before the group's first draw.
    bool armed() const { return static_cast<bool>(restore_); }
    void arm(std::function<void()> restore) { restore_ = std::move(restore); }
    // Runs the action once; later calls do nothing.
    void run() {
        if (!restore_) return;
        // Moved out and cleared before it is called: if the restore throws, the action is already
        // gone and the destructor does not run it again.
        auto restore = std::move(restore_);
        restore_ = nullptr;
        restore();
    }

private:
    std::function<void()> restore_;
};

namespace {

// Hands each layer's filled buffer to the compositor. Bounded: a compositor that holds a block's lock for
// ever must not hold the application, and the heartbeat's reset frees the lock meanwhile.
void flipLayerBuffers(const LayerList& completed, std::atomic<std::uint64_t>& flips) {
    // Each completed layer is flipped under its own block lock. A timed-out acquire throws and
    // leaves the remaining layers unflipped and the counter unchanged.
    for (const auto& layer : completed) {
        BlockLock lock(layer->lockWord());
        if (!lock.acquire(kBlockLockLimit))
            throw std::runtime_error("Timed out waiting for the block lock of layer " + layer->guid);
        layer->flipBufferIndex();
        lock.release();
    }
    // Bumped once per call, not per layer: two layers completed in one group add 1.
    // WaitForRenderPose and the destroy compare it with flipsTaken to learn whether the compositor
    // has begun a frame since the last flip.
    flips.fetch_add(1);
    logClientFrameIncrement();
}

void copyIntoBlock(const SZKL_ClientLayerInfo& layer, std::size_t offset, const void* bytes, std::size_t size) {
    // A false from CopyIn becomes an exception, which the callers' catch blocks turn into
    // UnknownError.
    if (!layer.sharedMemory->CopyIn(offset, bytes, size))
        throw std::runtime_error("The layer block of " + layer.guid + " was cut short");
}

}  // namespace

EZKL_ErrorCode ZirkCompositorClient::SubmitGroup(const Zirk_CompositorLayerSubmitInfo* submitInfo,
                                                 std::size_t layerCount) {
    logClientTiming("SubmitGroup");
    logClientSubmit();
    // Argument checks come before the connection and status checks, so bad arguments are reported
    // even while disconnected.
    if (layerCount == 0) {
        LogLine(LogSeverity::Warning, "Group submitted with layerCount set to 0.");
        return EZKL_ErrorCode::API_InvalidArgument;
    }
    if (submitInfo == nullptr) {
        LogLine(LogSeverity::Warning, "IZKLCompositor::SubmitGroup called with null");
        return EZKL_ErrorCode::API_NullInPointer;
    }
    if (!connected.load()) return EZKL_ErrorCode::Compositor_DisconnectedFromRuntime;
    const std::int32_t currentStatus = status.load();
    // A nonzero status is a stored error code and is returned as it is; only zero lets the submit
    // go on.
    if (currentStatus != 0) return static_cast<EZKL_ErrorCode>(currentStatus);

    try {
        // The table stays locked for the whole group: the rendering state, the eye flags and
        // deferredFlip are all used under it.
        auto table = layers.lock();
        // Declared after the lock guard, so it is destroyed first: the restore runs while the
        // table is still locked.
        GroupStateSaver saver;
        LayerList completed;
        for (std::size_t i = 0; i < layerCount; ++i) {
            const Zirk_CompositorLayerSubmitInfo& info = submitInfo[i];
            const auto found = table->layers.find(info.layerId);
            // An unknown id is skipped with a warning rather than failing the group; the other
            // entries are still drawn.
            if (found == table->layers.end()) {
                LogLine(LogSeverity::Warning, "Invalid layerId (") << info.layerId << ") provided to group submit.";
                continue;
            }
            const std::shared_ptr<SZKL_ClientLayerInfo>& layer = found->second;
            if (info.left.texInfo != nullptr) {
                // The eye flags carry over between calls. A left eye in one call and its right in
                // the next completes the layer in the second call, while a second left before any
                // right writes the same record again, since the buffer index has not flipped.
                if (layer->leftSubmitted && !layer->rightSubmitted)
                    LogLine(LogSeverity::Warning, "Multiple left buffers submitted without a right buffer");
                const EZKL_ErrorCode result =
                    submitEye(layer, Zirk_Eye_Left, *info.left.texInfo, info.left.bounds, info.pose, saver);
                // A failed eye returns at once. Layers completed earlier in this group are not
                // flipped and their flags are already cleared, and the saver's destructor restores
                // the application's state.
                if (result != EZKL_ErrorCode::None) return result;
                layer->leftSubmitted = true;
            }
            if (info.right.texInfo != nullptr) {
                if (layer->rightSubmitted && !layer->leftSubmitted)
                    LogLine(LogSeverity::Warning, "Multiple right buffers submitted without a left buffer");
                const EZKL_ErrorCode result =
                    submitEye(layer, Zirk_Eye_Right, *info.right.texInfo, info.right.bounds, info.pose, saver);
                if (result != EZKL_ErrorCode::None) return result;
                layer->rightSubmitted = true;
            }
            // The layer completes only when both eyes are in; its flags are cleared so that the
            // next frame starts from neither eye.
            if (layer->leftSubmitted && layer->rightSubmitted) {
                completed.push_back(layer);
                layer->leftSubmitted = false;
                layer->rightSubmitted = false;
            }
        }

        if (!completed.empty()) {
            std::unique_ptr<IFence> fence;
            // Read on every submit. With the setting off there is no fence and the buffers are
            // flipped at once.
            if (getConfig<bool>("COMPOSITOR_CLIENT_SYNC_SUBMIT")) fence = renderState->backend->createFence();
            // A flip still deferred from the previous submit refuses this one.
            // completePendingSubmission, called from WaitForRenderPose and before the destroy,
            // clears it.
            if (deferredFlip) {
                LogLine(LogSeverity::Warning, "Submit was called without signaling to swap compositor buffers.");
                return EZKL_ErrorCode::API_CompositorNotSwapped;
            }
            // There are three cases. With no fence the buffers flip now. A deferred fence is
            // stored with a flip to run later. Otherwise the fence is waited on, so the flip
            // follows the GPU's completion of this group's draws.
            if (!fence) {
                flipLayerBuffers(completed, flips);
            } else if (fence->deferred) {
                // Waited on and flipped by completePendingSubmission, before the next frame or the destroy.
                renderState->pendingFence = std::move(fence);
                // Copies `completed`, so the layers stay alive until the flip. It takes the table
                // lock itself because completePendingSubmission runs it after releasing that lock.
                deferredFlip = [this, completed] {
                    auto lockedTable = layers.lock();
                    flipLayerBuffers(completed, flips);
                };
            } else {
                fence->wait();
                flipLayerBuffers(completed, flips);
            }
        }
        // Run here rather than left to the destructor, so that a throwing restore reaches the
        // catch and is reported as UnknownError instead of only being logged.
        saver.run();
        return EZKL_ErrorCode::None;
    } catch (...) {
        LogLine(LogSeverity::Error, "Error submitting: ") << currentExceptionText();
        return EZKL_ErrorCode::UnknownError;
    }
}

EZKL_ErrorCode ZirkCompositorClient::makeRenderingState(const Zirk_CompositorTexture& texture) {
    // Both a throw and a null result end in Compositor_UnableToCreateDeviceAndContext. renderState
    // is replaced only when a back end was made.
    std::shared_ptr<IRenderingBackend> made;
    try {
        made = createBackendForTexture(texture);
    } catch (...) {
        // A context or device it cannot draw in (an OpenGL ES context, say) is the caller's to change.
        LogLine(LogSeverity::Error, "Unable to create a rendering backend for the texture: ") << currentExceptionText();
    }
    if (!made) return EZKL_ErrorCode::Compositor_UnableToCreateDeviceAndContext;
    auto state = std::make_unique<RenderingState>();
    // The raw pointer aliases the owned back end. A state from SetRenderingBackend sets only the
    // pointer.
    state->backend = made.get();
    state->ownedBackend = std::move(made);
    renderState = std::move(state);
    return EZKL_ErrorCode::None;
}

EZKL_ErrorCode ZirkCompositorClient::saveApplicationState(const Zirk_CompositorTexture& texture,
                                                          GroupStateSaver& saver) {
    try {
        renderState->backend->CacheState();
    } catch (const OtherContextCurrent& error) {
        // Recovery is tried only when the back end's own context is gone and the client owns that
        // back end. A caller-supplied back end, or a live context that is simply not current,
        // fails the submit.
        if (!error.backendContextGone() || !renderState->ownedBackend) {
            LogLine(LogSeverity::Error, "Unable to submit in this OpenGL context: the compositor client draws in the "
                                        "context that was current at its first OpenGL submit. Make that context "
                                        "current for the client's submits, or make a compositor client for each "
                                        "context: ")
                << error.what();
            return EZKL_ErrorCode::Compositor_UnableToCreateDeviceAndContext;
        }
        // Its GL names went with the context: they are forgotten, never deleted in the current one.
        LogLine(LogSeverity::Warning, "The OpenGL context the compositor client drew in is gone; it draws in the "
                                      "context current now");
        // Drops the textures, entity, camera, meshes and any pending fence with the state.
        // submitEye remakes each of them when it next needs it.
        renderState.reset();
        const EZKL_ErrorCode made = makeRenderingState(texture);
        if (made != EZKL_ErrorCode::None) return made;
        // Cached again on the new back end; a throw here reaches SubmitGroup's catch.
        renderState->backend->CacheState();
    }
    IRenderingBackend& backend = *renderState->backend;
    // The back end is captured by reference and must outlive the group. SetRenderingBackend
    // replaces renderState only under the table lock, which SubmitGroup holds across the group.
    saver.arm([&backend] { backend.RestoreState(); });
    return EZKL_ErrorCode::None;
}

EZKL_ErrorCode ZirkCompositorClient::submitEye(const std::shared_ptr<SZKL_ClientLayerInfo>& layer, Zirk_Eye eye,
                                               const Zirk_CompositorTexture& texture,
                                               const Zirk_TextureBounds& bounds, const Zirk_Pose& pose,
                                               GroupStateSaver& saver) {
    logInternalSubmit();
    if (!renderState) {
        const EZKL_ErrorCode made = makeRenderingState(texture);
        if (made != EZKL_ErrorCode::None) return made;
    }

    // Only DirectX submits are checked against the headset's adapter. The mismatch is logged once,
    // until a matching or not-yet-known adapter resets the flag.
    if (texture.graphicsAPI == Zirk_GraphicsAPI_DirectX) {
        IRenderingBackend& backend = *renderState->backend;
        const Util::Optional<AdapterId> headsetAdapter = cachedAdapterId();
        if (headsetAdapter) {
            if (*headsetAdapter != backend.adapterId()) {
                if (!wrongGpuLogged) {
                    LogLine(LogSeverity::Error, "Client running on incorrect GPU for headset.");
                    wrongGpuLogged = true;
                }
                return EZKL_ErrorCode::Compositor_DeviceMismatch;
            }
            wrongGpuLogged = false;
        } else {
            LogLine(LogSeverity::Warning, "Compositor does not have adapter ID ready by submit");
            wrongGpuLogged = false;
        }
    }

    // Only the group's first drawn eye saves the application's state; later eyes find the saver
    // armed.
    if (!saver.armed()) {
        const EZKL_ErrorCode saved = saveApplicationState(texture, saver);
        if (saved != EZKL_ErrorCode::None) return saved;
    }
    RenderingState& state = *renderState;
    IRenderingBackend& backend = *state.backend;

    const std::uint32_t bufferIndex = layer->bufferIndex();
    std::size_t record = 0;
    if (eye == Zirk_Eye_Left)
        record = layerRecordIndex(false, bufferIndex);
    else if (eye == Zirk_Eye_Right)
        record = layerRecordIndex(true, bufferIndex);
    else
        return EZKL_ErrorCode::Compositor_NoEyeSpecifiedForSubmit;

    // Looks up the layer's textures, making an empty entry the first time the layer is seen.
    RenderingState::LayerTextures& textures = state.layerTextures[layer];
    // LayerTextures holds two buffers, so only indices 0 and 1 are accepted.
    if (bufferIndex > 1) throw std::runtime_error("invalid texture index: " + std::to_string(bufferIndex));
    std::shared_ptr<IRenderTexture>& target = textures[bufferIndex].of(eye);
    // Each texture is made lazily at layerResolution, per buffer and eye. For example, buffer 0's
    // left texture appears on the layer's first left submit.
    if (!target) {
        target = backend.createRenderTexture(layerResolution.width, layerResolution.height, SharedTextureAccess::Write);
        if (!target) {
            LogLine(LogSeverity::Error, "Unable to create shared render texture");
            return EZKL_ErrorCode::Compositor_ErrorCreatingTexturesOnDevice;
        }
    }

    if (!state.entity) {
        state.entity = backend.createEntity();
        state.entity->setShader(Shader::PureTexture);
    }
    // A single camera sized from the first target serves every target, since they are all made at
    // layerResolution.
    if (!state.camera) {
        const glm::ivec2 size = target->size();
        state.camera = backend.createCamera(glm::ivec4(0, 0, size.x, size.y), nullptr);
        state.camera->target = {0.0f, 0.0f, 1.0f};
        state.camera->updateView();
    }

    // The lambda runs only on a cache miss. For OpenGL, top and bottom are exchanged: bounds with
    // top 0 and bottom 1 give a quad from 1 down to 0.
    state.entity->setMesh(state.meshCache.get(bounds, [&] {
        // OpenGL rows run bottom-up: exchanged, the compositor sees the image upright.
        const bool openGl = backend.graphicsApi == Zirk_GraphicsAPI_OpenGL;
        return createQuadMesh(backend, *state.camera,
                              {bounds.left, openGl ? bounds.bottom : bounds.top, bounds.right,
                               openGl ? bounds.top : bounds.bottom});
    }));
    // The application's texture is wrapped anew on every submit; a null wrap fails the eye after
    // its render texture may already exist.
    std::shared_ptr<ITexture> source = backend.createTextureFromPointer(texture);
    if (!source) return EZKL_ErrorCode::Compositor_UnableToUseTexture;
    state.entity->setTexture(std::move(source));

    // Waited on here, so the drawing into the target is done before its record is written.
    createRenderPassFor(*target, state.camera, state.entity)->executeAndWait(0);

    const std::size_t offset = layerRecordOffset(record);
    const std::uint64_t submitTime = static_cast<std::uint64_t>(steadyNowNs());
    // Incremented once per eye, so a frame with both eyes raises a layer's counter by two.
    const std::uint64_t frameNumber = ++layer->frameCounter;
    const auto poseBytes = layerPoseBytes(pose);
    const Util::Optional<SharedTextureInfo>& description = target->sharedInfo();
    if (!description) throw std::runtime_error("The shared render texture has no shared description");
    // The offsets are relative to the record's start, and the texture description sits at offset
    // 0.
    copyIntoBlock(*layer, offset + kRecordSubmitTimeOffset, &submitTime, sizeof(submitTime));
    copyIntoBlock(*layer, offset + kRecordFrameNumberOffset, &frameNumber, sizeof(frameNumber));
    copyIntoBlock(*layer, offset + kRecordPoseOffset, poseBytes.data(), poseBytes.size());
    // Last: the description tells the compositor the record is complete.
    copyIntoBlock(*layer, offset, description->bytes.data(), kTextureDescriptionSize);
    return EZKL_ErrorCode::None;
}

EZKL_ErrorCode ZirkCompositorClient::SetRenderingBackend(IRenderingBackend* backend) {
    // A null back end is refused with the same code as a failed creation.
    if (backend == nullptr) return EZKL_ErrorCode::Compositor_UnableToCreateDeviceAndContext;
    // Under the layer table's lock, as every other use of the rendering state.
    const auto installed = [&]() -> Util::Optional<EZKL_ErrorCode> {
        if (!renderState) return {};
        if (renderState->backend == backend) return EZKL_ErrorCode::None;
        LogLine(LogSeverity::Error, "Fixme: compositor client changing backends");
        return EZKL_ErrorCode::Compositor_UnableToCreateDeviceAndContext;
    };
    try {
        std::shared_ptr<SZKL_ClientLayerInfo> layer;
        std::int32_t layerId = 0;
        std::int32_t width = 0;
        std::int32_t height = 0;
        {
            auto table = layers.lock();
            if (const auto result = installed()) return *result;
            // Textures are made for exactly one layer: with zero layers or several, the call
            // returns UnknownError.
            if (table->layers.size() != 1) return EZKL_ErrorCode::UnknownError;
            layerId = table->layers.begin()->first;
            layer = table->layers.begin()->second;
            width = layerResolution.width;
            height = layerResolution.height;
        }
        // Built outside the table lock; the layer is held through LockLayer while its textures are
        // made.
        auto state = std::make_unique<RenderingState>();
        state->backend = backend;

        const EZKL_ErrorCode locked = LockLayer(layerId);
        if (locked != EZKL_ErrorCode::None) return locked;
        // Runs UnlockLayer on every exit after a successful LockLayer, including returns and
        // throws.
        struct Unlock {
            ZirkCompositorClient& client;
            std::int32_t layerId;
            ~Unlock() { client.UnlockLayer(layerId); }
        } unlock{*this, layerId};

        RenderingState::LayerTextures& textures = state->layerTextures[layer];
        // Makes four textures, two buffers for each eye. Any failure abandons the new state, so
        // nothing is installed.
        for (const Zirk_Eye eye : {Zirk_Eye_Left, Zirk_Eye_Right}) {
            for (auto& buffer : textures) {
                std::shared_ptr<IRenderTexture>& made = buffer.of(eye);
                made = backend->createRenderTexture(width, height, SharedTextureAccess::Write);
                if (!made) return EZKL_ErrorCode::Compositor_UnableToCreateDeviceAndContext;
            }
        }
        // Declared after `unlock`, so the table lock is released before UnlockLayer runs.
        auto table = layers.lock();
        // A submission on another thread may have made a back end meanwhile.
        if (const auto result = installed()) return *result;
        renderState = std::move(state);
        return EZKL_ErrorCode::None;
    } catch (...) {
        LogLine(LogSeverity::Error, "Error setting rendering backend: ") << currentExceptionText();
        return EZKL_ErrorCode::UnknownError;
    }
}

// Gives a renderer the texture of the layer's current buffer for an eye. The layer must be locked,
// and the matching record's description is written so the compositor finds that texture.
IRenderTexture* ZirkCompositorClient::GetLayerTexture(std::int32_t layerId, Zirk_Eye eye) {
    auto table = layers.lock();
    const auto found = table->layers.find(layerId);
    if (found == table->layers.end()) makeErrorStream("Invalid layer texture requested: ") << layerId;
    const std::shared_ptr<SZKL_ClientLayerInfo>& layer = found->second;
    if (!renderState) makeErrorStream("backend not initialized");
    if (!layer->locked) makeErrorStream("layer not locked");
    const auto textures = renderState->layerTextures.find(layer);
    if (textures == renderState->layerTextures.end()) makeErrorStream("no textures for layer");
    const std::uint32_t bufferIndex = layer->bufferIndex();
    if (bufferIndex > 1) makeErrorStream("out of range index: ") << bufferIndex;
    // Any eye other than left is taken as the right eye.
    const bool left = eye == Zirk_Eye_Left;
    const std::shared_ptr<IRenderTexture>& texture =
        textures->second[bufferIndex].of(left ? Zirk_Eye_Left : Zirk_Eye_Right);
    if (!texture) makeErrorStream("shared texture not initialized");
    const Util::Optional<SharedTextureInfo>& description = texture->sharedInfo();
    if (!description) makeErrorStream("shared texture has no shared description");
    // Uses the same record index that submitEye uses for this eye and buffer, with `!left` meaning
    // the right eye.
    copyIntoBlock(*layer, layerRecordOffset(layerRecordIndex(!left, bufferIndex)), description->bytes.data(),
                  kTextureDescriptionSize);
    return texture.get();
}

void ZirkCompositorClient::completePendingSubmission() {
    // Works in two short locked steps. The GPU wait happens without the table lock, so other
    // threads can use the table meanwhile.
    std::unique_ptr<IFence> fence;
    {
        auto table = layers.lock();
        // With no rendering state there is no fence to wait on.
        if (renderState) fence = std::move(renderState->pendingFence);
    }
    if (fence) {
        fence->wait();
        fence.reset();
    }
    std::function<void()> flip;
    {
        auto table = layers.lock();
        // Taken under the lock and run after the lock is released, because the flip locks the
        // table itself.
        flip = std::move(deferredFlip);
        deferredFlip = nullptr;
    }
    // Cleared before it runs: a flip that fails is dropped rather than refusing every later submission.
    if (flip) flip();
}

}  // namespace Zirk
