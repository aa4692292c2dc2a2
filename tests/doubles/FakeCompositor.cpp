#include "doubles/FakeCompositor.h"
#include "doubles/OpenDescriptors.h"

#include "RuntimeCommon/Protocol.h"
#include "RuntimeCommon/SyncSignal.h"
#include "RuntimeCommon/SystemUtils.h"
#include "platform/Events.h"
#include "platform/FileMappings.h"
#include "platform/Kernel.h"
#include "platform/d3d11/ComRef.h"
#include "platform/d3d11/D3D11.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <set>
#include <stdexcept>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

namespace zirktest {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kMaxGuidLength = 64;
constexpr std::size_t kPoseOffset = 144;

// Printable ASCII without the characters a platform object name refuses.
bool validGuid(const std::string& guid) {
    if (guid.empty() || guid.size() > kMaxGuidLength) return false;
    return std::all_of(guid.begin(), guid.end(), [](char c) { return c > 0x20 && c < 0x7f && c != '/' && c != '\\'; });
}

template <class T>
T readAt(const std::uint8_t* bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

template <std::size_t N>
void readFloats(std::array<float, N>& out, const std::uint8_t* bytes, std::size_t offset) {
    std::memcpy(out.data(), bytes + offset, sizeof(float) * N);
}

LayerEyeRecord parseRecord(const std::uint8_t* record) {
    LayerEyeRecord out;
    std::memcpy(out.textureDescription.data(), record, kTextureDescriptionSize);
    out.frameNumber = readAt<std::uint64_t>(record, 128);
    out.submitTime = readAt<std::uint64_t>(record, 136);
    const std::uint8_t* pose = record + kPoseOffset;
    out.pose.status = readAt<std::int32_t>(pose, 0);
    out.pose.id = readAt<std::uint64_t>(pose, 8);
    out.pose.timestamp = readAt<std::uint64_t>(pose, 16);
    readFloats(out.pose.orientation, pose, 24);
    readFloats(out.pose.angularVelocity, pose, 40);
    readFloats(out.pose.angularAcceleration, pose, 52);
    readFloats(out.pose.position, pose, 64);
    readFloats(out.pose.velocity, pose, 76);
    readFloats(out.pose.acceleration, pose, 88);
    return out;
}

std::string layerBlockName(const std::string& guid) { return "Local\\" + guid + kLayerBlockSuffix; }
// The block's file, by the platform's naming ("Local\x" is /dev/shm/zirk.map.l.x).
std::string layerBlockFile(const std::string& guid) { return "/dev/shm/zirk.map.l." + guid + kLayerBlockSuffix; }

// The holds of a block of the fake's own, by the platform's rules: its handle and its view each have a
// descriptor of it with a shared flock.
constexpr int kOwnBlockHolds = 2;

// Whether `processId` denotes a process of this PID namespace (of any user).
bool processExists(std::int64_t processId) {
    if (processId <= 0 || processId > std::numeric_limits<pid_t>::max()) return false;
    return ::kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM;
}

// What a compositor answers for its adapter: the machine's default one, the first that DXGI enumerates. Zeros
// when there is none.
win32::LUID defaultAdapterLuid() {
    win32::ComRef<win32::IDXGIFactory1> factory;
    if (win32::CreateDXGIFactory1(win32::iidOf<win32::IDXGIFactory1>(),
                                  reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())) != win32::S_OK ||
        !factory)
        return {};
    win32::ComRef<win32::IDXGIAdapter> adapter;
    win32::DXGI_ADAPTER_DESC desc{};
    if (factory->EnumAdapters(0, adapter.ReleaseAndGetAddressOf()) != win32::S_OK || !adapter ||
        adapter->GetDesc(&desc) != win32::S_OK)
        return {};
    return desc.AdapterLuid;
}

const char* const kGarbage = "\xff\xfe\x00\x01garbage\x80\x00\x7f";
constexpr std::size_t kGarbageSize = 14;

}  // namespace

std::uint64_t LayerEyeRecord::sharedHandle() const {
    return readAt<std::uint64_t>(textureDescription.data(), 0);
}

// One layer block of the fake, with a writable view of all of it, and the client's shared textures that its
// records name, held open on the fake's device.
class FakeCompositor::Block {
public:
    // A block of that name that exists already is the one a client still holds from an earlier life of the
    // compositor: it is taken over as it is, its records, index and size the client's.
    Block(std::string name, std::int32_t width, std::int32_t height) : name_(std::move(name)) {
        handle_ = UniqueHandle(win32::CreateFileMappingA(win32::INVALID_HANDLE_VALUE, nullptr, win32::PAGE_READWRITE,
                                                         0, static_cast<win32::DWORD>(kLayerBlockSize), name_.c_str()));
        if (!handle_) throw std::runtime_error("CreateFileMappingA(" + name_ + "): " + lastErrorText());
        const bool takenOver = win32::GetLastError() == win32::ERROR_ALREADY_EXISTS;
        view_ = static_cast<std::uint8_t*>(
            win32::MapViewOfFile(handle_.get(), win32::FILE_MAP_ALL_ACCESS, 0, 0, kLayerBlockSize));
        if (view_ == nullptr) throw std::runtime_error("MapViewOfFile(" + name_ + "): " + lastErrorText());
        if (takenOver) return;
        std::memcpy(view_ + kLayerWidthOffset, &width, sizeof width);
        std::memcpy(view_ + kLayerHeightOffset, &height, sizeof height);
    }
    ~Block() {
        if (view_ != nullptr && !win32::UnmapViewOfFile(view_))
            std::fprintf(stderr, "FakeCompositor: UnmapViewOfFile(%s): %s\n", name_.c_str(), lastErrorText().c_str());
    }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    const std::string& name() const { return name_; }
    std::uint8_t* bytes() const { return view_; }

    // The client's spin lock: a word of its own process and ours, so only atomic builtins touch it.
    std::uint32_t* lockWord() const { return reinterpret_cast<std::uint32_t*>(view_ + kLayerLockOffset); }
    bool tryLock() const {
        std::uint32_t expected = 0;
        return __atomic_compare_exchange_n(lockWord(), &expected, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
    }
    // False when the lock stays held for `limit`.
    bool lockWithin(std::chrono::milliseconds limit) const {
        const auto giveUp = Clock::now() + limit;
        for (int attempt = 0; !tryLock(); ++attempt) {
            if (Clock::now() > giveUp) return false;
            if (attempt < 64)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    void lock(std::chrono::milliseconds limit) const {
        if (!lockWithin(limit)) throw std::runtime_error("FakeCompositor: the lock of " + name_ + " stays held");
    }
    bool unlock() const {
        std::uint32_t expected = 1;
        return __atomic_compare_exchange_n(lockWord(), &expected, 0u, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
    }

    // The lock, taken by lock(limit) and let go at the end of the scope, also when a read throws.
    class Hold {
    public:
        Hold(const Block& block, std::chrono::milliseconds limit) : block_(block) { block_.lock(limit); }
        ~Hold() { block_.unlock(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        const Block& block_;
    };

    // bufferIndex and the records of the other buffer; the caller holds the lock. Throws for a bufferIndex
    // above 1, naming the layer `guid`.
    CompletedLayerFrame completedFrame(const std::string& guid) const {
        CompletedLayerFrame frame;
        frame.bufferIndex = view_[kLayerBufferIndexOffset];
        if (frame.bufferIndex > 1)
            throw std::runtime_error("FakeCompositor: bufferIndex " + std::to_string(frame.bufferIndex) + " of " + guid);
        frame.completedBuffer = 1 - frame.bufferIndex;
        for (int eye = 0; eye < 2; ++eye)
            frame.eyes[static_cast<std::size_t>(eye)] = parseRecord(view_ + layerRecordOffset(eye, frame.completedBuffer));
        return frame;
    }

    // The shared handles of the four records, read without the lock: the client writes the records of the
    // buffer it fills without it.
    std::array<std::uint64_t, 4> namedHandles() const {
        std::array<std::uint64_t, 4> handles{};
        for (int eye = 0; eye < 2; ++eye)
            for (int buffer = 0; buffer < 2; ++buffer)
                handles[static_cast<std::size_t>(2 * eye + buffer)] =
                    readAt<std::uint64_t>(view_, layerRecordOffset(eye, buffer));
        return handles;
    }

    // The frame numbers of the completed buffer, read without the lock, for a block no client holds any more
    // (so none writes it); nothing for a bufferIndex above 1.
    std::optional<std::array<std::uint64_t, 2>> completedNumbers() const {
        const int bufferIndex = view_[kLayerBufferIndexOffset];
        if (bufferIndex > 1) return std::nullopt;
        std::array<std::uint64_t, 2> numbers{};
        for (int eye = 0; eye < 2; ++eye)
            numbers[static_cast<std::size_t>(eye)] =
                readAt<std::uint64_t>(view_, layerRecordOffset(eye, 1 - bufferIndex) + 128);
        return numbers;
    }

    // Used under the fake's pixelMutex_ only. They go with the block, that is with the layer.
    std::map<std::uint64_t, win32::ComRef<win32::ID3D11Texture2D>> textures;
    // namedHandles() at the last look, so that a look at an unchanged block opens nothing.
    std::array<std::uint64_t, 4> looked{};

    // Used under the fake's mutex_.
    std::optional<FileId> file;  // the block's file, by which the descriptors of its holders are told
    bool heldByClient = false;   // a look found a holder besides the fake
    Clock::time_point announced;
    std::array<std::uint64_t, 2> lastRead{};  // the frame numbers readCompletedImage read last

private:
    std::string name_;
    UniqueHandle handle_;
    std::uint8_t* view_ = nullptr;
};

// The fake's own Direct3D 11 device, which opens the client's shared textures by their handles.
class FakeCompositor::PixelReader {
public:
    PixelReader() {
        win32::ID3D11DeviceContext* context = nullptr;
        const auto hr = win32::D3D11CreateDevice(nullptr, win32::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                                 win32::D3D11_SDK_VERSION, device_.ReleaseAndGetAddressOf(), nullptr,
                                                 &context);
        context_.Attach(context);
        if (hr != win32::S_OK || !device_ || !context_)
            throw std::runtime_error("FakeCompositor: D3D11CreateDevice failed: " + std::to_string(hr));
    }

    // The texture, or nothing with the HRESULT in `result`.
    win32::ComRef<win32::ID3D11Texture2D> open(std::uint64_t handle, win32::HRESULT& result) {
        win32::ComRef<win32::ID3D11Texture2D> texture;
        result = device_->OpenSharedResource(reinterpret_cast<win32::HANDLE>(static_cast<std::uintptr_t>(handle)),
                                             win32::IID_ID3D11Texture2D,
                                             reinterpret_cast<void**>(texture.ReleaseAndGetAddressOf()));
        if (result != win32::S_OK) texture.Reset();
        return texture;
    }

    // The block's held texture of `handle`, opened and held when it is not yet (a record of the completed
    // buffer names it). Throws std::runtime_error when it does not open.
    win32::ComRef<win32::ID3D11Texture2D> held(Block& block, std::uint64_t handle) {
        if (handle == 0) throw std::runtime_error("FakeCompositor: the record names no shared texture");
        const auto known = block.textures.find(handle);
        if (known != block.textures.end()) return known->second;
        win32::HRESULT result = win32::S_OK;
        auto texture = open(handle, result);
        if (!texture)
            throw std::runtime_error("FakeCompositor: OpenSharedResource of handle " + std::to_string(handle) +
                                     " failed: " + std::to_string(result));
        block.textures.emplace(handle, texture);
        return texture;
    }

    EyePixels read(win32::ID3D11Texture2D* texture) {
        win32::D3D11_TEXTURE2D_DESC desc{};
        texture->GetDesc(&desc);
        switch (desc.Format) {
        case win32::DXGI_FORMAT_R8G8B8A8_UNORM:
        case win32::DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
        case win32::DXGI_FORMAT_R8G8B8A8_TYPELESS:
        case win32::DXGI_FORMAT_B8G8R8A8_UNORM:
        case win32::DXGI_FORMAT_B8G8R8A8_UNORM_SRGB:
        case win32::DXGI_FORMAT_B8G8R8A8_TYPELESS: break;
        default:
            throw std::runtime_error("FakeCompositor: shared texture format " + std::to_string(desc.Format) +
                                     " is not 4 bytes a pixel");
        }

        win32::D3D11_TEXTURE2D_DESC stagingDesc = desc;
        stagingDesc.Usage = win32::D3D11_USAGE_STAGING;
        stagingDesc.BindFlags = 0;
        stagingDesc.CPUAccessFlags = win32::D3D11_CPU_ACCESS_READ;
        stagingDesc.MiscFlags = 0;
        win32::ComRef<win32::ID3D11Texture2D> staging;
        const auto made = device_->CreateTexture2D(&stagingDesc, nullptr, staging.ReleaseAndGetAddressOf());
        if (made != win32::S_OK || !staging)
            throw std::runtime_error("FakeCompositor: CreateTexture2D failed: " + std::to_string(made));
        context_->CopyResource(staging.Get(), texture);
        win32::D3D11_MAPPED_SUBRESOURCE mapped{};
        const auto hr = context_->Map(staging.Get(), 0, win32::D3D11_MAP_READ, 0, &mapped);
        if (hr != win32::S_OK) throw std::runtime_error("FakeCompositor: Map failed: " + std::to_string(hr));

        EyePixels out;
        out.width = desc.Width;
        out.height = desc.Height;
        out.format = static_cast<std::uint32_t>(desc.Format);
        out.pixels.resize(std::size_t{desc.Width} * desc.Height);
        for (win32::UINT y = 0; y < desc.Height; ++y)
            std::memcpy(out.pixels.data() + std::size_t{y} * desc.Width,
                        static_cast<const std::uint8_t*>(mapped.pData) + std::size_t{y} * mapped.RowPitch,
                        std::size_t{desc.Width} * 4);
        context_->Unmap(staging.Get(), 0);
        return out;
    }

private:
    win32::ComRef<win32::ID3D11Device> device_;
    win32::ComRef<win32::ID3D11DeviceContext> context_;
};

// --- CompositorReply

CompositorReply CompositorReply::ok() { return CompositorReply(); }

CompositorReply CompositorReply::refuse(CompositorDetail detail) {
    CompositorReply reply;
    reply.refusal_ = detail;
    return reply;
}

CompositorReply CompositorReply::drop() {
    CompositorReply reply;
    reply.kind_ = Kind::Drop;
    return reply;
}

CompositorReply CompositorReply::garbage() {
    CompositorReply reply;
    reply.kind_ = Kind::Garbage;
    return reply;
}

CompositorReply CompositorReply::wrongType(Zirk::MessageType type) {
    return ok().with([type](Zirk::CompositorServiceReply& reply) { reply.set_messagetype(type); });
}

CompositorReply CompositorReply::adapterBytes(std::size_t size) {
    return ok().with([size](Zirk::CompositorServiceReply& reply) { reply.mutable_responsestring()->resize(size); });
}

CompositorReply CompositorReply::after(std::chrono::milliseconds delay) const {
    CompositorReply reply = *this;
    reply.delay_ = delay;
    return reply;
}

CompositorReply CompositorReply::held() const {
    CompositorReply reply = *this;
    reply.held_ = true;
    return reply;
}

CompositorReply CompositorReply::with(std::function<void(Zirk::CompositorServiceReply&)> edit) const {
    CompositorReply reply = *this;
    reply.edits_.push_back(std::move(edit));
    return reply;
}

// --- FakeCompositor

FakeCompositor::FakeCompositor(int port, RouterServer::BindPause pause)
    : server_("FakeCompositor", [this](const std::string& request) { return handle(request); }, port,
              std::move(pause)) {
    const win32::LUID adapter = defaultAdapterLuid();
    luidLow_ = adapter.LowPart;
    luidHigh_ = adapter.HighPart;
    ticker_ = std::thread([this] { tick(); });
    sweeper_ = std::thread([this] { sweep(); });
    try {
        server_.start();
    } catch (...) {
        // The threads must not outlive a constructor that fails.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        tickerWake_.notify_all();
        sweeperWake_.notify_all();
        ticker_.join();
        sweeper_.join();
        throw;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    serving_ = true;
}

FakeCompositor::~FakeCompositor() {
    server_.stop();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    tickerWake_.notify_all();
    sweeperWake_.notify_all();
    if (ticker_.joinable()) ticker_.join();
    if (sweeper_.joinable()) sweeper_.join();
}

void FakeCompositor::stop() {
    server_.stop();
    std::lock_guard<std::mutex> lock(mutex_);
    serving_ = false;
}

void FakeCompositor::start() {
    {
        // A compositor that comes back has forgotten its clients; its blocks keep their names, and each
        // client has a whole time-out to announce its layers again.
        std::lock_guard<std::mutex> lock(mutex_);
        knownProcesses_.clear();
        const auto now = now_();
        for (auto& [processId, client] : clients_) client.lastHeard = now;
        for (auto& [guid, block] : blocks_) block->announced = now;
    }
    server_.start();
    std::lock_guard<std::mutex> lock(mutex_);
    serving_ = true;
}

void FakeCompositor::restart() {
    stop();
    start();
}

void FakeCompositor::releaseHeld() { server_.releaseHeld(); }

void FakeCompositor::setLayerSize(std::int32_t width, std::int32_t height) {
    std::lock_guard<std::mutex> lock(mutex_);
    width_ = width;
    height_ = height;
}

void FakeCompositor::setAdapterLuid(std::uint32_t lowPart, std::int32_t highPart) {
    std::lock_guard<std::mutex> lock(mutex_);
    luidLow_ = lowPart;
    luidHigh_ = highPart;
}

void FakeCompositor::setClientTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> lock(mutex_);
    clientTimeout_ = timeout;
}

void FakeCompositor::setClock(std::function<Clock::time_point()> now) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = std::move(now);
}

RouterServer::Action FakeCompositor::handle(const std::string& bytes) {
    const auto arrival = Clock::now();
    Zirk::CompositorClientRequest request;
    Zirk::CompositorServiceReply reply;
    if (!parseMessage(request, bytes)) {
        reply.set_wassuccessful(false);
        reply.set_responsedetail(Zirk::CompositorServiceReply::UNKNOWN_COMMAND);
        return RouterServer::Action::send({serializeMessage(reply)});
    }

    CompositorReply script;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // What gone clients held is let go before anything new is made, so that a machine where programs
        // come and go never holds more than its live clients' layers.
        if (request.messagetype() == Zirk::NEW_CLIENT) releaseGoneClientsLocked();
        if (request.has_processid() || request.messagetype() == Zirk::NEW_CLIENT) heardFrom(request.processid());
        script = nextReply(request.messagetype());
        reply.set_messagetype(request.messagetype());
        if (script.refusal_) {
            reply.set_wassuccessful(false);
            reply.set_responsedetail(*script.refusal_);
        } else {
            answer(request, reply);
        }
        keepNewest(received_, ReceivedCompositorRequest{request, arrival}, trafficLimit_);
    }
    changed_.notify_all();

    for (const auto& edit : script.edits_) edit(reply);
    std::string out;
    switch (script.kind_) {
    case CompositorReply::Kind::Drop: return RouterServer::Action::none();
    case CompositorReply::Kind::Garbage: out.assign(kGarbage, kGarbageSize); break;
    case CompositorReply::Kind::Answer: out = serializeMessage(reply); break;
    }
    if (script.held_) return RouterServer::Action::hold({std::move(out)});
    return RouterServer::Action::send({std::move(out)}, script.delay_);
}

CompositorReply FakeCompositor::nextReply(Zirk::MessageType type) {
    const int key = static_cast<int>(type);
    auto it = scripts_.find(key);
    if (it != scripts_.end() && !it->second.empty()) {
        CompositorReply reply = std::move(it->second.front());
        it->second.pop_front();
        return reply;
    }
    auto fallback = defaults_.find(key);
    return fallback != defaults_.end() ? fallback->second : CompositorReply::ok();
}

void FakeCompositor::answer(const Zirk::CompositorClientRequest& request, Zirk::CompositorServiceReply& reply) {
    switch (request.messagetype()) {
    case Zirk::NEW_CLIENT:
        if (request.has_clientguid()) {
            answerLayer(request, reply);
        } else {
            knownProcesses_.insert(request.processid());
            reply.set_wassuccessful(true);
        }
        break;
    case Zirk::HEARTBEAT:
        if (knownProcesses_.count(request.processid()) != 0) {
            reply.set_wassuccessful(true);
        } else {
            reply.set_wassuccessful(false);
            reply.set_responsedetail(Zirk::CompositorServiceReply::CLIENT_NOT_CURRENT);
        }
        break;
    case Zirk::GET_ADAPTER_ID: {
        std::string luid(kAdapterReplySize, '\0');
        for (int i = 0; i < 4; ++i) {
            luid[static_cast<std::size_t>(i)] = static_cast<char>((luidLow_ >> (8 * i)) & 0xff);
            luid[static_cast<std::size_t>(4 + i)] =
                static_cast<char>((static_cast<std::uint32_t>(luidHigh_) >> (8 * i)) & 0xff);
        }
        reply.set_wassuccessful(true);
        reply.set_responsestring(luid);
        break;
    }
    default:
        reply.set_wassuccessful(false);
        reply.set_responsedetail(Zirk::CompositorServiceReply::UNKNOWN_COMMAND);
        break;
    }
}

void FakeCompositor::answerLayer(const Zirk::CompositorClientRequest& request, Zirk::CompositorServiceReply& reply) {
    const std::string& guid = request.clientguid();
    const auto refuse = [&reply](CompositorDetail detail) {
        reply.set_wassuccessful(false);
        reply.set_responsedetail(detail);
    };
    if (!validGuid(guid)) return refuse(Zirk::CompositorServiceReply::INVALID_GUID);
    if (!request.has_clientinfo()) return refuse(Zirk::CompositorServiceReply::INVALID_CLIENT_INFO);

    auto known = blocks_.find(guid);
    if (known == blocks_.end()) {
        try {
            const std::string name = layerBlockName(guid);
            auto block = std::make_shared<Block>(name, width_, height_);
            const std::string eventName = "Global\\" + guid + kFrameSyncSuffix;
            const std::u16string wide(eventName.begin(), eventName.end());
            UniqueHandle event(win32::CreateEventW(nullptr, 0, 0, wide.c_str()));
            if (!event) throw std::runtime_error("CreateEventW(" + eventName + "): " + lastErrorText());
            block->file = fileIdOf(layerBlockFile(guid));
            layers_.push_back({guid, name, eventName, request.clientinfo(), request.processid(), layersMade_});
            ++layersMade_;
            frameSyncs_.push_back(std::move(event));
            known = blocks_.emplace(guid, std::move(block)).first;
            tickerWake_.notify_all();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "FakeCompositor: %s\n", e.what());
            return refuse(Zirk::CompositorServiceReply::DATA_CREATION_ERROR);
        }
    } else {
        for (FakeLayer& layer : layers_)
            if (layer.guid == guid) layer.processId = request.processid();
    }
    known->second->announced = now_();
    knownProcesses_.insert(request.processid());
    reply.set_wassuccessful(true);
    reply.set_responsestring(guid);
    reply.set_sharedmemaddr(known->second->name());
}

void FakeCompositor::script(Zirk::MessageType type, CompositorReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[static_cast<int>(type)].push_back(std::move(reply));
}

void FakeCompositor::setDefault(Zirk::MessageType type, CompositorReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaults_[static_cast<int>(type)] = std::move(reply);
}

void FakeCompositor::clearScripts() {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.clear();
    defaults_.clear();
}

// --- Traffic

std::vector<ReceivedCompositorRequest> FakeCompositor::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<ReceivedCompositorRequest> FakeCompositor::received(Zirk::MessageType type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ReceivedCompositorRequest> matching;
    std::copy_if(received_.begin(), received_.end(), std::back_inserter(matching),
                 [type](const ReceivedCompositorRequest& r) { return r.type() == type; });
    return matching;
}

void FakeCompositor::setTrafficLimit(std::size_t requests) {
    std::lock_guard<std::mutex> lock(mutex_);
    trafficLimit_ = requests;
}

void FakeCompositor::clearReceived() {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
}

bool FakeCompositor::waitFor(Zirk::MessageType type, std::size_t count, std::chrono::milliseconds limit) const {
    return waitFor([type](const ReceivedCompositorRequest& r) { return r.type() == type; }, count, limit);
}

bool FakeCompositor::waitFor(const std::function<bool(const ReceivedCompositorRequest&)>& match, std::size_t count,
                             std::chrono::milliseconds limit) const {
    return waitUntil(
        [&](const std::vector<ReceivedCompositorRequest>& requests) {
            return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), match)) >= count;
        },
        limit);
}

bool FakeCompositor::waitUntil(const std::function<bool(const std::vector<ReceivedCompositorRequest>&)>& done,
                               std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(received_); });
}

// --- Layers

std::vector<FakeLayer> FakeCompositor::layers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return layers_;
}

bool FakeCompositor::waitForLayers(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return layers_.size() >= count; });
}

FakeCompositor::Block& FakeCompositor::block(const std::string& guid) const {
    auto it = blocks_.find(guid);
    if (it == blocks_.end()) throw std::out_of_range("FakeCompositor: no layer " + guid);
    return *it->second;
}

FakeLayer FakeCompositor::layer(const std::string& guid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& layer : layers_)
        if (layer.guid == guid) return layer;
    throw std::out_of_range("FakeCompositor: no layer " + guid);
}

std::vector<std::uint8_t> FakeCompositor::layerBytes(const std::string& guid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Block& held = block(guid);
    const std::uint8_t* bytes = held.bytes();
    std::vector<std::uint8_t> copy(bytes, bytes + kLayerLockOffset);
    // The lock word as the processes that take it touch it: atomically (a frame's start takes it meanwhile).
    const std::uint32_t word = __atomic_load_n(held.lockWord(), __ATOMIC_ACQUIRE);
    const auto* wordBytes = reinterpret_cast<const std::uint8_t*>(&word);
    copy.insert(copy.end(), wordBytes, wordBytes + sizeof word);
    copy.insert(copy.end(), bytes + kLayerLockOffset + sizeof word, bytes + kLayerBlockSize);
    return copy;
}

void FakeCompositor::writeLayerBytes(const std::string& guid, std::size_t offset, const void* bytes,
                                     std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (offset > kLayerBlockSize || size > kLayerBlockSize - offset)
        throw std::out_of_range("FakeCompositor::writeLayerBytes past the end of the block");
    std::memcpy(block(guid).bytes() + offset, bytes, size);
}

std::shared_ptr<FakeCompositor::Block> FakeCompositor::heldBlock(const std::string& guid) const {
    // Used after mutex_ is let go: the fake keeps serving while a client holds the block's lock and while the
    // fake holds it.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = blocks_.find(guid);
    if (it == blocks_.end()) throw std::out_of_range("FakeCompositor: no layer " + guid);
    return it->second;
}

void FakeCompositor::lockLayer(const std::string& guid, std::chrono::milliseconds limit) {
    heldBlock(guid)->lock(limit);
}

bool FakeCompositor::unlockLayer(const std::string& guid) {
    std::lock_guard<std::mutex> lock(mutex_);
    return block(guid).unlock();
}

CompletedLayerFrame FakeCompositor::readCompletedFrame(const std::string& guid, std::chrono::milliseconds limit) {
    const auto held = heldBlock(guid);
    {
        std::lock_guard<std::mutex> reading(pixelMutex_);
        holdNamedTextures(*held);
    }
    const Block::Hold hold(*held, limit);
    return held->completedFrame(guid);
}

std::array<EyePixels, 2> FakeCompositor::readCompletedPixels(const std::string& guid, std::chrono::milliseconds limit) {
    return readCompletedImage(guid, limit).eyes;
}

CompletedLayerImage FakeCompositor::readCompletedImage(const std::string& guid, std::chrono::milliseconds limit) {
    const auto held = heldBlock(guid);
    // The reader before the block's lock: a reader waiting for another one holds no block's lock meanwhile.
    std::lock_guard<std::mutex> reading(pixelMutex_);
    holdNamedTextures(*held);
    // The textures are read under the lock too: once free, the client flips and draws its next frames into
    // these very textures.
    const Block::Hold hold(*held, limit);
    CompletedLayerImage image;
    image.frame = held->completedFrame(guid);
    {
        // Read, whether or not its textures can be: a layer let go of need not wait for it any more.
        std::lock_guard<std::mutex> lock(mutex_);
        held->lastRead = {image.frame.eyes[0].frameNumber, image.frame.eyes[1].frameNumber};
    }
    // Both eyes held before either is read: a client that ends meanwhile takes neither away.
    std::array<win32::ComRef<win32::ID3D11Texture2D>, 2> textures;
    for (std::size_t eye = 0; eye < 2; ++eye)
        textures[eye] = pixelReader().held(*held, image.frame.eyes[eye].sharedHandle());
    for (std::size_t eye = 0; eye < 2; ++eye) image.eyes[eye] = pixelReader().read(textures[eye].Get());
    return image;
}

FakeCompositor::PixelReader& FakeCompositor::pixelReader() {
    if (!pixelReader_) pixelReader_ = std::make_unique<PixelReader>();
    return *pixelReader_;
}

void FakeCompositor::holdNamedTextures(Block& block) {
    const std::array<std::uint64_t, 4> named = block.namedHandles();
    if (named == block.looked) return;
    block.looked = named;
    // What no record names any more holds no frame the fake has yet to read: the client made other textures.
    for (auto it = block.textures.begin(); it != block.textures.end();)
        it = std::find(named.begin(), named.end(), it->first) == named.end() ? block.textures.erase(it) : std::next(it);
    for (const std::uint64_t handle : named) {
        if (handle == 0 || block.textures.count(handle) != 0) continue;
        win32::HRESULT result = win32::S_OK;
        // One that does not open (gone already) is tried again, and told, when a frame in it is read.
        if (auto texture = pixelReader().open(handle, result)) block.textures.emplace(handle, std::move(texture));
    }
}

// --- Clients that go

void FakeCompositor::heardFrom(std::int64_t processId) {
    const auto now = now_();
    const auto [it, first] = clients_.try_emplace(processId);
    it->second.lastHeard = now;
    if (first) it->second.existenceKnown = processExists(processId);
}

void FakeCompositor::releaseLayer(std::size_t index) {
    // A reader that holds the block keeps it mapped until it is done (heldBlock).
    blocks_.erase(layers_[index].guid);
    frameSyncs_.erase(frameSyncs_.begin() + static_cast<std::ptrdiff_t>(index));
    layers_.erase(layers_.begin() + static_cast<std::ptrdiff_t>(index));
}

void FakeCompositor::releaseLayersOf(std::int64_t processId) {
    for (std::size_t i = layers_.size(); i-- > 0;)
        if (layers_[i].processId == processId) releaseLayer(i);
}

bool FakeCompositor::releaseLetGoLayersLocked(Clock::time_point now) {
    if (!serving_) return false;
    // Only processes whose ids the fake can look up: of another PID namespace, /proc has no such id, or
    // another process under it.
    std::vector<std::size_t> inSight;
    std::set<FileId> files;
    for (std::size_t i = 0; i < layers_.size(); ++i) {
        const auto client = clients_.find(layers_[i].processId);
        const Block& held = block(layers_[i].guid);
        if (client == clients_.end() || !client->second.existenceKnown || !held.file) continue;
        inSight.push_back(i);
        files.insert(*held.file);
    }
    if (inSight.empty()) return false;
    // A block is held by the fake's own process (the fake, and a client in the same process) and by the layer's.
    const auto self = static_cast<std::int64_t>(::getpid());
    std::map<std::int64_t, std::optional<std::map<FileId, int>>> listed;
    const auto holdsIn = [&](std::int64_t processId, const FileId& file) -> std::optional<int> {
        auto [it, first] = listed.try_emplace(processId);
        if (first) it->second = heldDescriptors(static_cast<pid_t>(processId), files);
        if (!it->second) return std::nullopt;
        const auto found = it->second->find(file);
        return found == it->second->end() ? 0 : found->second;
    };
    bool released = false;
    for (auto index = inSight.rbegin(); index != inSight.rend(); ++index) {
        const FakeLayer& layer = layers_[*index];
        Block& held = block(layer.guid);
        const auto own = holdsIn(self, *held.file);
        const auto client = layer.processId == self ? std::optional<int>(0) : holdsIn(layer.processId, *held.file);
        // Not even the fake's own holds listed: the block's holders cannot be told here.
        if (!own || !client || *own + *client < kOwnBlockHolds) continue;
        if (*own + *client > kOwnBlockHolds) {
            held.heldByClient = true;
            continue;
        }
        const bool neverTaken = clientTimeout_.count() > 0 && now - held.announced >= clientTimeout_;
        if (!held.heldByClient && !neverTaken) continue;
        if (frameReaders_ > 0) {
            const auto completed = held.completedNumbers();
            const bool unread =
                completed && ((*completed)[0] != 0 || (*completed)[1] != 0) && *completed != held.lastRead;
            if (unread) continue;
        }
        releaseLayer(*index);
        released = true;
    }
    return released;
}

void FakeCompositor::releaseGoneClientsLocked() {
    const auto now = now_();
    bool released = false;
    for (auto it = clients_.begin(); it != clients_.end();) {
        const Client& client = it->second;
        const bool ended = client.existenceKnown && !processExists(it->first);
        // A stopped fake hears nothing: silence counts only while it serves.
        const bool silent = serving_ && clientTimeout_.count() > 0 && now - client.lastHeard >= clientTimeout_;
        if (!ended && !silent) {
            ++it;
            continue;
        }
        releaseLayersOf(it->first);
        knownProcesses_.erase(it->first);
        it = clients_.erase(it);
        released = true;
    }
    if (releaseLetGoLayersLocked(now)) released = true;
    if (released) changed_.notify_all();
}

void FakeCompositor::addFrameReader() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++frameReaders_;
}

void FakeCompositor::removeFrameReader() {
    std::lock_guard<std::mutex> lock(mutex_);
    --frameReaders_;
}

void FakeCompositor::releaseGoneClients() {
    std::lock_guard<std::mutex> lock(mutex_);
    releaseGoneClientsLocked();
}

void FakeCompositor::sweep() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!sweeperWake_.wait_for(lock, kClientSweepPeriod, [this] { return ending_; })) releaseGoneClientsLocked();
}

// --- Frame sync

void FakeCompositor::setFrameRate(double hertz) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frameRate_ = hertz;
    }
    tickerWake_.notify_all();
}

void FakeCompositor::pauseFrames() {
    std::unique_lock<std::mutex> lock(mutex_);
    paused_ = true;
    tickerWake_.notify_all();
    frameDone_.wait(lock, [this] { return framesUnderWay_ == 0; });
}

void FakeCompositor::resumeFrames() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paused_ = false;
    }
    tickerWake_.notify_all();
}

bool FakeCompositor::stepFrame() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (frameSyncs_.empty()) return false;
    const std::string failure = signalFrame(lock);
    if (!failure.empty()) throw std::runtime_error(failure);
    return true;
}

std::string FakeCompositor::signalFrame(std::unique_lock<std::mutex>& lock) {
    // Counted under mutex_ until the return, for pauseFrames().
    ++framesUnderWay_;
    struct UnderWay {
        FakeCompositor& fake;
        std::unique_lock<std::mutex>& lock;
        ~UnderWay() {
            if (!lock.owns_lock()) lock.lock();
            --fake.framesUnderWay_;
            fake.frameDone_.notify_all();
        }
    } underWay{*this, lock};
    std::string holding;
    std::vector<std::shared_ptr<Block>> blocks;
    // A stopped compositor looks at no block.
    if (serving_)
        for (const auto& entry : blocks_) blocks.push_back(entry.second);
    const auto lockWait = frameStartLockWait_;
    // Not under mutex_: a reader holds pixelMutex_ while it waits for a block's lock.
    lock.unlock();
    std::lock_guard<std::mutex> reading(pixelMutex_);
    // Each block is looked at under its lock, which is kept until the events are set (and let go at the
    // return, or on the way out of an exception): a flip the look missed comes after the signal, so a client
    // that flips and then waits for the next frame takes this one for an earlier frame. A block whose lock
    // stays held is signalled unlooked at, as a compositor does not hold its frame for a client.
    struct Locked {
        std::vector<std::shared_ptr<Block>> blocks;
        ~Locked() {
            for (const auto& block : blocks) block->unlock();
        }
    } locked;
    try {
        for (const auto& block : blocks) {
            if (!block->lockWithin(lockWait)) continue;
            locked.blocks.push_back(block);
            holdNamedTextures(*block);
        }
    } catch (const std::exception& e) {
        holding = std::string("FakeCompositor: holding the layers' textures: ") + e.what();
    }
    lock.lock();
    std::string failure;
    for (const UniqueHandle& event : frameSyncs_)
        if (!win32::SetEvent(event.get()) && failure.empty()) failure = "FakeCompositor: SetEvent: " + lastErrorText();
    if (failure.empty()) ++framesSignalled_;
    return failure.empty() ? holding : failure;
}

std::uint64_t FakeCompositor::framesSignalled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return framesSignalled_;
}

int FakeCompositor::framesUnderWay() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return framesUnderWay_;
}

void FakeCompositor::setFrameStartLockWait(std::chrono::milliseconds wait) {
    std::lock_guard<std::mutex> lock(mutex_);
    frameStartLockWait_ = wait;
}

void FakeCompositor::tick() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto next = Clock::now();
    while (!ending_) {
        const bool running = !frameSyncs_.empty() && !paused_ && frameRate_ > 0;
        if (!running) {
            tickerWake_.wait(lock);
            next = Clock::now();
            continue;
        }
        const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / frameRate_));
        next += period;
        const auto now = Clock::now();
        // A late ticker does not make up for the frames it missed.
        if (next < now) next = now;
        const double rate = frameRate_;
        const bool paused = paused_;
        if (tickerWake_.wait_until(lock, next, [&] { return ending_ || paused_ != paused || frameRate_ != rate; }))
            continue;
        const std::string failure = signalFrame(lock);
        if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
    }
}

}  // namespace zirktest
