#pragma once
// FakeCompositor: the compositor process as the compositor client sees it, in-process, for tests and the
// example. A ROUTER socket on tcp://127.0.0.1 (a free port, or the one given; clients find it under the
// configuration key COMPOSITOR_CLIENT_PORT), served by a thread of its own; one CompositorClientRequest in,
// one CompositorServiceReply out.
//
//   zirktest::FakeCompositor fake;                             // serving from here on
//   ... write COMPOSITOR_CLIENT_PORT=fake.port() into the test's configuration ...
//   fake.setLayerSize(1200, 1080);
//   fake.script(Zirk::HEARTBEAT, zirktest::CompositorReply::refuse(zirktest::CompositorDetail::CLIENT_NOT_CURRENT));
//   ASSERT_TRUE(fake.waitFor(Zirk::NEW_CLIENT, 2));
//   const auto frame = fake.readCompletedFrame(fake.layers().at(0).guid);
//   const auto pixels = fake.readCompletedPixels(fake.layers().at(0).guid);
//
// Unscripted answers, as a compositor that works (messageType always the request's):
// - NEW_CLIENT without clientGUID (connect): wasSuccessful true; the processId becomes known.
// - NEW_CLIENT with clientGUID and clientInfo (a layer): a new GUID gets a layer block, the file mapping
//   "Local\" + GUID + "_layerBlock" of kLayerBlockSize bytes, zero but for width and height from
//   setLayerSize(); a known GUID keeps its block. A block of that name that exists already (a client holds
//   it from a compositor that went away) is taken over as it is, so a client's frames reach this fake as
//   they reached the one before. The reply echoes the GUID in responseString and names the block in
//   sharedMemAddr. Every new layer also gets the frame-sync event "Global\" + GUID + "_frameSync" (a client
//   waits on the event of its first layer, and the fake cannot tell which layer is a client's first; when
//   the client made the event already, it is opened). The processId becomes known. A GUID that is empty,
//   longer than 64 bytes or holds anything but printable ASCII without '/' and '\' is refused with
//   INVALID_GUID; a layer request without clientInfo with INVALID_CLIENT_INFO.
// - HEARTBEAT: wasSuccessful true for a known processId, else false with CLIENT_NOT_CURRENT. A restart
//   (stop() then start()) forgets the known processes, as a compositor that went away would.
// - GET_ADAPTER_ID: wasSuccessful true, responseString of 64 bytes: the LUID (low part uint32, high part
//   int32, little-endian), then zeros. The LUID is that of the machine's default adapter (the first one
//   DXGI enumerated when the fake was made; zeros when there was none) unless set.
// - Anything else: wasSuccessful false with UNKNOWN_COMMAND. Bytes that are no request: the same, with no
//   messageType; they are not recorded.
//
// The client's shared textures: every look at a layer's block (each frame's start, under the block's lock,
// before the frame's events are set; readCompletedFrame, readCompletedImage, and so every poll of a
// FrameReporter) first opens, on the fake's own Direct3D 11 device, each texture that one of the block's four
// records names and that the fake does not hold yet, and holds it for as long as a record names it, as a
// compositor keeps the textures it reads from. So a frame the fake has yet to read stays readable once the
// client lets go of its textures (a program that destroys its compositor right after a submit, whose
// destroy waits for a frame begun after its last flip), as long as the fake looked at the block while a
// record named them, in that frame or an earlier one. At most four textures a layer; they go with the
// layer.
//
// A request takes effect (layer made, process known) unless answered by CompositorReply::refuse(); a
// dropped, late, held or garbled reply does not undo it. stop() closes only the socket: layer blocks, the
// events, the recorded traffic and the scripts stay for start(). A fake made after another one ended, on the
// same port, is a compositor that came back as a new process: it opens the blocks clients still hold when
// their layers are announced again.
//
// Clients that are gone: the protocol names a client by its processId, and a client says nothing when it
// goes. A process whose requests (of any type, answered or not) stop for the client time-out
// (setClientTimeout, kDefaultClientTimeout), or that no longer exists, is gone: the fake lets go of its
// layers (their blocks, views, events and the textures it holds) and forgets it, so that its next heartbeat,
// should it come after all, gets CLIENT_NOT_CURRENT and the client announces its layers again (each then a new
// layer of the fake, which takes over the block the client still holds). A layer belongs to the process that
// announced it last.
// Whether a process exists is asked of the system only for a process id that denoted a process when the
// fake first heard of it (not one of another PID namespace). Gone clients are looked for every
// kClientSweepPeriod, and before every NEW_CLIENT request is answered. While stopped, the fake waits for no
// client: start() gives each a whole time-out to come back.
//
// Clients that are destroyed while their process lives on (a program that makes and destroys compositors
// for hours): a client maps the block of each layer it makes at once and keeps it until it is destroyed, and
// says nothing when it goes; its process's other clients go on beating. So the same looks also count the
// holds of each layer's block in the fake's own process and in the layer's (descriptors with the platform's
// flock, doubles/OpenDescriptors.h), and the fake lets go of a layer whose block no one but itself holds:
// once a look found it held by another, or once the client time-out has passed since the layer was announced
// (a client destroyed before any look saw it, or one whose announcement it gave up on). Its process stays
// known. Only layers of a process whose existence the fake can ask about are let go so, and only while the
// fake serves (start() gives each a whole time-out again). While a frame reader is there (addFrameReader; a
// FrameReporter is one), such a layer stays until readCompletedImage has read its last completed frame, so
// that the frame a client submitted right before its destroy is still reported.

#include "RuntimeCommon/SharedMemory.h"
#include "ZirkRPCCompositor.pb.h"
#include "doubles/RouterServer.h"
#include "doubles/TrafficLimit.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zirktest {

using CompositorDetail = Zirk::CompositorServiceReply_DetailType;

// The layer block's layout, as the client maps it.
inline constexpr std::size_t kLayerBlockSize = 1008;
inline constexpr std::size_t kLayerBufferRecordSize = 248;
inline constexpr std::size_t kLayerBufferIndexOffset = 992;
inline constexpr std::size_t kLayerLockOffset = 996;
inline constexpr std::size_t kLayerWidthOffset = 1000;
inline constexpr std::size_t kLayerHeightOffset = 1004;
inline constexpr std::size_t kTextureDescriptionSize = 128;
inline constexpr std::size_t kAdapterReplySize = 64;
// A layer's block is the file mapping "Local\" + its GUID + this.
inline constexpr char kLayerBlockSuffix[] = "_layerBlock";
inline constexpr std::int32_t kCompositorProtocolVersion = 18;

// Offset of the buffer record of one eye (0 left, 1 right) and buffer (0 or 1) in the layer block.
constexpr std::size_t layerRecordOffset(int eye, int buffer) {
    return static_cast<std::size_t>((eye == 1 ? 2 : 0) + buffer) * kLayerBufferRecordSize;
}

// How the fake answers one request. Start from a factory, then refine with the members, which return a
// changed copy: CompositorReply::refuse(CompositorDetail::CLIENT_NOT_CURRENT).after(300ms).
class CompositorReply {
public:
    // The fake's own answer (see the top of this file).
    static CompositorReply ok();
    // wasSuccessful false with this responseDetail; the request has no effect.
    static CompositorReply refuse(CompositorDetail detail);
    // No reply at all.
    static CompositorReply drop();
    // Bytes that are no CompositorServiceReply.
    static CompositorReply garbage();
    // The fake's own answer with another messageType.
    static CompositorReply wrongType(Zirk::MessageType type);
    // The fake's own adapter reply, its responseString cut (or padded with zeros) to `size` bytes.
    static CompositorReply adapterBytes(std::size_t size);

    // Sent `delay` after the request arrived; the fake serves other requests meanwhile.
    CompositorReply after(std::chrono::milliseconds delay) const;
    // Sent only when the test calls releaseHeld(); the fake serves other requests meanwhile.
    CompositorReply held() const;
    // Changes the reply after the fake has filled it. Runs on the fake's thread: capture by value.
    CompositorReply with(std::function<void(Zirk::CompositorServiceReply&)> edit) const;

private:
    friend class FakeCompositor;
    enum class Kind { Answer, Drop, Garbage };

    Kind kind_ = Kind::Answer;
    std::optional<CompositorDetail> refusal_;
    std::chrono::milliseconds delay_{0};
    bool held_ = false;
    std::vector<std::function<void(Zirk::CompositorServiceReply&)>> edits_;
};

// One request as the fake parsed it.
struct ReceivedCompositorRequest {
    Zirk::CompositorClientRequest request;
    std::chrono::steady_clock::time_point time;  // when it arrived

    Zirk::MessageType type() const { return request.messagetype(); }
    bool isLayer() const { return type() == Zirk::NEW_CLIENT && request.has_clientguid(); }
};

// A layer the fake made.
struct FakeLayer {
    std::string guid;
    std::string mappingName;         // the block's name, as sharedMemAddr gives it
    std::string frameSyncEventName;  // "Global\" + guid + "_frameSync"
    Zirk::CompositorClientRequest::ClientInfo clientInfo;  // as the first request gave it
    std::int64_t processId = 0;  // of the request that announced it last
    // In the order the fake made its layers, from 0, never given again (also not to a layer of a gone
    // client that is announced again).
    std::size_t number = 0;
};

// The pose of a buffer record (layout of the client's pose record).
struct LayerPose {
    std::int32_t status = 0;
    std::uint64_t id = 0;
    std::uint64_t timestamp = 0;  // microseconds
    std::array<float, 4> orientation{};
    std::array<float, 3> angularVelocity{}, angularAcceleration{}, position{}, velocity{}, acceleration{};
};

// One eye's buffer record.
struct LayerEyeRecord {
    std::array<std::uint8_t, kTextureDescriptionSize> textureDescription{};
    std::uint64_t frameNumber = 0;
    std::uint64_t submitTime = 0;  // nanoseconds
    LayerPose pose;

    // Bytes 0 to 7 of the description: the shared handle of the Direct3D 11 texture.
    std::uint64_t sharedHandle() const;
};

// The last completed frame of a layer, read under the block's lock.
struct CompletedLayerFrame {
    int bufferIndex = 0;      // as the block held it: the buffer the client fills next
    int completedBuffer = 1;  // the other one, whose records are below
    std::array<LayerEyeRecord, 2> eyes;  // left, right
};

// The pixels of one eye's shared texture (4 bytes a pixel, rows top first).
struct EyePixels {
    std::uint32_t width = 0, height = 0;
    std::uint32_t format = 0;  // the DXGI_FORMAT number
    std::vector<std::uint32_t> pixels;
};

// A completed frame with both eyes' pixels.
struct CompletedLayerImage {
    CompletedLayerFrame frame;
    std::array<EyePixels, 2> eyes;  // left, right
};

class FakeCompositor {
public:
    // Binds (0: a free port; see RouterServer::start for a port that is held) and starts serving; the
    // frame-sync ticker runs at kDefaultFrameRate once there is a layer.
    explicit FakeCompositor(int port = 0, RouterServer::BindPause pause = {});
    // Stops serving and the ticker (joins both threads); closes the fake's blocks, events and the textures it
    // holds (a client's views keep a block alive, under its name, until they are closed).
    ~FakeCompositor();
    FakeCompositor(const FakeCompositor&) = delete;
    FakeCompositor& operator=(const FakeCompositor&) = delete;

    static constexpr double kDefaultFrameRate = 90.0;
    // A client beats every 500 ms; a process stalled for seconds (a fork on a busy machine) is not gone.
    static constexpr std::chrono::milliseconds kDefaultClientTimeout{10000};
    static constexpr std::chrono::milliseconds kClientSweepPeriod{100};
    using Clock = std::chrono::steady_clock;

    int port() const { return server_.port(); }
    std::string endpoint() const { return server_.endpoint(); }

    // Closes the socket (replies still waiting are lost); no-op when stopped.
    void stop();
    // Serves again on the same port, under the same block names, as a compositor that came back; it no
    // longer knows any process. No-op when running.
    void start();
    void restart();
    // Sends every held reply now (see CompositorReply::held()).
    void releaseHeld();

    // --- Configuration of later answers.
    // Width and height written into blocks made from now on (any values, also invalid ones).
    void setLayerSize(std::int32_t width, std::int32_t height);
    void setAdapterLuid(std::uint32_t lowPart, std::int32_t highPart);
    // How long a process may send nothing before it is gone (see the top of this file); zero: a process is
    // gone only when it no longer exists.
    void setClientTimeout(std::chrono::milliseconds timeout);
    // The clock that the time-out is measured on, for a test that moves time itself; Clock::now by default.
    void setClock(std::function<Clock::time_point()> now);
    // Lets go of the clients that are gone now, and of the layers no client holds any more, as the fake does
    // every kClientSweepPeriod.
    void releaseGoneClients();
    // A frame reader keeps the layers its clients let go of until it has read their last frames (see the top
    // of this file). Counted: each add is matched by one remove.
    void addFrameReader();
    void removeFrameReader();

    // --- Scripts. A request takes the oldest script() of its type, else the setDefault() of its type, else
    // CompositorReply::ok().
    void script(Zirk::MessageType type, CompositorReply reply);
    void setDefault(Zirk::MessageType type, CompositorReply reply);
    void clearScripts();

    // --- Traffic, across restarts, in the order it arrived: the newest requests, no more than the limit
    // (kDefaultTrafficLimit), so that a fake that serves for days does not grow; the older half is forgotten
    // when a request would pass it.
    static constexpr std::size_t kDefaultTrafficLimit = zirktest::kDefaultTrafficLimit;
    void setTrafficLimit(std::size_t requests);
    std::vector<ReceivedCompositorRequest> received() const;
    std::vector<ReceivedCompositorRequest> received(Zirk::MessageType type) const;
    void clearReceived();
    // Wait until at least `count` received requests are of `type` (or match), or the whole list satisfies
    // `done`; false when the limit passed first (a failure net: nothing in a working test waits that long).
    bool waitFor(Zirk::MessageType type, std::size_t count = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    bool waitFor(const std::function<bool(const ReceivedCompositorRequest&)>& match, std::size_t count = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    bool waitUntil(const std::function<bool(const std::vector<ReceivedCompositorRequest>&)>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    // --- Layers, in the order they were made.
    std::vector<FakeLayer> layers() const;
    // Waits until at least `count` layers exist; false when the limit passed first.
    bool waitForLayers(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Throws std::out_of_range for a GUID the fake does not know.
    FakeLayer layer(const std::string& guid) const;
    // The whole block, copied without the lock.
    std::vector<std::uint8_t> layerBytes(const std::string& guid) const;
    // Writes into the block (for width, height or a broken bufferIndex); throws std::out_of_range past
    // its end.
    void writeLayerBytes(const std::string& guid, std::size_t offset, const void* bytes, std::size_t size);
    // Takes the block's spin lock as the compositor does (compare-and-exchange 0 to 1) and keeps it until
    // unlockLayer(); throws std::runtime_error when it stays held past `limit`.
    void lockLayer(const std::string& guid, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Compare-and-exchange 1 to 0; false when the word was not 1.
    bool unlockLayer(const std::string& guid);
    // Takes the lock, reads bufferIndex and the records of the other buffer, releases the lock. Throws
    // std::runtime_error for a bufferIndex above 1 or a lock held past `limit`.
    CompletedLayerFrame readCompletedFrame(const std::string& guid,
                                           std::chrono::milliseconds limit = std::chrono::seconds(20));
    // readCompletedFrame(), then each eye's shared texture opened by its handle on the fake's own Direct3D
    // 11 device and read back. Throws std::runtime_error when a handle opens no texture or the texture has
    // no 4-byte format.
    std::array<EyePixels, 2> readCompletedPixels(const std::string& guid,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Both at once, all under one hold of the lock: the pixels are those of the frame the records name, as
    // the client completed it (once the lock is free it flips and draws its next frames into those textures).
    CompletedLayerImage readCompletedImage(const std::string& guid,
                                           std::chrono::milliseconds limit = std::chrono::seconds(20));

    // --- The frame-sync events, one a layer (FakeLayer::frameSyncEventName). A frame signals every one of
    // them: the ticker gives frames at the rate (0 or pauseFrames() stops it), stepFrame() gives one.
    // pauseFrames() returns once no frame is under way, so that no event is set after it until the next
    // stepFrame() or resumeFrames().
    void setFrameRate(double hertz);
    void pauseFrames();
    void resumeFrames();
    // One frame now; false while there is no layer yet. Throws std::runtime_error when a SetEvent fails
    // (the other events are still set).
    bool stepFrame();
    // Frames given so far, by the ticker and stepFrame(), whose every SetEvent succeeded.
    std::uint64_t framesSignalled() const;
    // Frames begun and not yet signalled (one waits for a block's lock, say).
    int framesUnderWay() const;
    // How long a frame's start waits for a block's lock before it signals the layers without looking at
    // that block (kDefaultFrameStartLockWait).
    void setFrameStartLockWait(std::chrono::milliseconds wait);
    static constexpr std::chrono::milliseconds kDefaultFrameStartLockWait{100};

private:
    class Block;
    class PixelReader;

    // A process the fake heard from.
    struct Client {
        Clock::time_point lastHeard;
        bool existenceKnown = false;  // its id denoted a process when first heard of
    };

    RouterServer::Action handle(const std::string& request);
    CompositorReply nextReply(Zirk::MessageType type);
    void answer(const Zirk::CompositorClientRequest& request, Zirk::CompositorServiceReply& reply);
    void answerLayer(const Zirk::CompositorClientRequest& request, Zirk::CompositorServiceReply& reply);
    void tick();
    // One frame's start: the textures every layer block names held (as a compositor opens them when it begins
    // a frame, so that a client that goes once the frame has begun takes none away), each block under its
    // lock (waited for at most setFrameStartLockWait's) until one SetEvent of every layer's event is made.
    // The text of the first failure, empty when all went well. Callers hold mutex_ through `lock`, which is
    // let go while the locks are waited for and the textures opened.
    std::string signalFrame(std::unique_lock<std::mutex>& lock);
    // Callers hold mutex_.
    Block& block(const std::string& guid) const;
    // The block of `guid`, looked up under mutex_, which is let go: its lock is waited for without mutex_,
    // and the block stays mapped while the caller holds it, also when its client is gone meanwhile.
    std::shared_ptr<Block> heldBlock(const std::string& guid) const;
    // Opens the shared textures the block's records name that it does not hold yet, and lets go of those no
    // record names any more. Callers hold pixelMutex_.
    void holdNamedTextures(Block& block);
    // The fake's device, made at its first use. Callers hold pixelMutex_.
    PixelReader& pixelReader();
    // Callers hold mutex_.
    void heardFrom(std::int64_t processId);
    void releaseGoneClientsLocked();
    void releaseLayersOf(std::int64_t processId);
    // The layers that no client holds any more (see the top of this file); true when one went.
    bool releaseLetGoLayersLocked(Clock::time_point now);
    void releaseLayer(std::size_t index);
    void sweep();

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;  // a request recorded, a layer made
    std::map<int, std::deque<CompositorReply>> scripts_;
    std::map<int, CompositorReply> defaults_;
    std::vector<ReceivedCompositorRequest> received_;
    std::size_t trafficLimit_ = kDefaultTrafficLimit;
    std::set<std::int64_t> knownProcesses_;
    std::int32_t width_ = 1280, height_ = 1280;
    std::uint32_t luidLow_ = 0;
    std::int32_t luidHigh_ = 0;

    std::vector<FakeLayer> layers_;
    std::size_t layersMade_ = 0;
    std::map<std::string, std::shared_ptr<Block>> blocks_;
    std::vector<UniqueHandle> frameSyncs_;  // in the order of layers_
    std::uint64_t framesSignalled_ = 0;
    int framesUnderWay_ = 0;  // in signalFrame()
    std::chrono::milliseconds frameStartLockWait_ = kDefaultFrameStartLockWait;
    std::condition_variable frameDone_;

    std::map<std::int64_t, Client> clients_;
    int frameReaders_ = 0;
    std::chrono::milliseconds clientTimeout_ = kDefaultClientTimeout;
    std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
    bool serving_ = false;
    std::condition_variable sweeperWake_;
    std::thread sweeper_;

    double frameRate_ = kDefaultFrameRate;
    bool paused_ = false;
    bool ending_ = false;
    std::condition_variable tickerWake_;
    std::thread ticker_;

    // The device context is used by one thread at a time; the blocks' held textures are used under it too.
    std::mutex pixelMutex_;
    std::unique_ptr<PixelReader> pixelReader_;

    RouterServer server_;  // last: it stops before the state its handler reads goes away
};

}  // namespace zirktest
