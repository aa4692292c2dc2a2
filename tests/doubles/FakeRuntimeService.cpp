/*
 * Fakes the runtime service for tests. A router server hands each request to handle, which parses
 * the command, takes the next scripted or default Reply, lets answer update the fake's state and
 * fill the response, records the command, and then sends, delays, holds, drops or garbles the
 * bytes. Data streams are named file mappings, created per data type on first use and seeded with
 * plausible records. Tests can move, shrink, read or write these mappings, and a simulation thread
 * rewrites them every frame and signals the eye-frame event. State shared by the server thread,
 * the simulation thread and the test is guarded by mutex_, and arrived_ wakes tests that are
 * waiting for traffic.
 */
#include "doubles/FakeRuntimeService.h"

#include "RuntimeCommon/Protocol.h"
#include "RuntimeCommon/SystemUtils.h"
#include "headset/DataRecords.h"
#include "platform/Events.h"
#include "platform/FileMappings.h"
#include "platform/Kernel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace zirktest {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One simulation frame: 16667 µs, about 60 frames a second. simulate advances its deadline by this
// amount each frame.
constexpr auto kFramePeriod = std::chrono::microseconds(16667);
// Bounds the data-type index used for kTypeNames, active_ and the capability loop in answer. Types
// at or above this count are rejected by knownType and typeIndex.
constexpr int kTypeCount = 11;  // data types 0 to 10
// Types the client has no storage size for; the fake still serves them, as the service does.
constexpr std::size_t kUnknownRecordSize = 4096;
// Sent as the error code when a REQUESTDATA names an unknown type, or when answer throws.
constexpr std::int32_t kServerDataCreationError = 3003;

// Indexed by data type to give the last part of each mapping name, so the order must match the
// EZKL_DataType values 0 to 10.
const char* const kTypeNames[kTypeCount] = {"HeadsetState", "Orientation", "Position", "Gaze",
                                            "EyeImage",     "Message",     "PositionImage", "Type7",
                                            "Type8",        "Type9",       "Metrics"};

bool knownType(int type) { return type >= 0 && type < kTypeCount; }

// Turns a data type into an array index and throws out_of_range outside 0 to 10. Callers can
// therefore index the per-type arrays and maps without further checks.
int typeIndex(EZKL_DataType type) {
    const int index = static_cast<int>(type);
    if (!knownType(index)) throw std::out_of_range("FakeRuntimeService: no data type " + std::to_string(index));
    return index;
}

// Default mapping size per type. Orientation and Position share the pose layout, and the types
// without a record layout (Message, Type7, Type8, Type9) get kUnknownRecordSize.
std::size_t storageSize(int type) {
    switch (static_cast<EZKL_DataType>(type)) {
    case EZKL_DataType::HeadsetState: return Zirk::kHeadsetStateRecordSize;
    case EZKL_DataType::Orientation:
    case EZKL_DataType::Position: return Zirk::kPoseRecordSize;
    case EZKL_DataType::Gaze: return Zirk::kGazeRecordSize;
    case EZKL_DataType::EyeImage: return Zirk::kEyeImageRecordSize;
    case EZKL_DataType::PositionImage: return Zirk::kPositionImageRecordSize;
    case EZKL_DataType::Metrics: return Zirk::kMetricsRecordSize;
    default: return kUnknownRecordSize;
    }
}

// Byte offset of the error field in each known record layout. It is nullopt for the same types
// that get kUnknownRecordSize, and setRecordError throws for those.
std::optional<std::size_t> errorOffset(int type) {
    switch (static_cast<EZKL_DataType>(type)) {
    case EZKL_DataType::HeadsetState: return offsetof(SZKL_HeadsetState, error);
    case EZKL_DataType::Orientation:
    case EZKL_DataType::Position: return offsetof(SZKL_PoseRecord, error);
    case EZKL_DataType::Gaze: return offsetof(SZKL_GazeRecord, error);
    case EZKL_DataType::EyeImage: return offsetof(SZKL_EyeImageRecord, error);
    case EZKL_DataType::PositionImage: return offsetof(SZKL_PositionImageRecord, error);
    case EZKL_DataType::Metrics: return offsetof(SZKL_MetricsRecord, error);
    default: return std::nullopt;
    }
}

// Client capability bit of the streams that have one.
std::int32_t capabilityBit(int type) {
    // The bits are ORed over the active streams in GETREQESTEDCAPABILITIES. For example, active
    // Gaze and Position give 1 | 4 = 5. Types without a bit add nothing.
    switch (static_cast<EZKL_DataType>(type)) {
    case EZKL_DataType::Gaze: return 1;
    case EZKL_DataType::Orientation: return 2;
    case EZKL_DataType::Position: return 4;
    default: return 0;
    }
}

// Both clocks read steady_clock, so the values count from that clock's own epoch rather than wall
// time. They are comparable only with other steady_clock readings.
std::int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}
std::int64_t nowMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

template <class Record>
Record* recordAt(std::uint8_t* bytes) {
    // Does no size check. Mapping::as is the checked way to reach a record.
    return reinterpret_cast<Record*>(bytes);
}

void setVector(float* out, float x, float y, float z) {
    out[0] = x;
    out[1] = y;
    out[2] = z;
}

void setQuaternion(float* out, float x, float y, float z, float w) {
    out[0] = x;
    out[1] = y;
    out[2] = z;
    out[3] = w;
}

// A translation by x, column-major as the client reads it (element 12 is the x translation).
void setTranslation(float* matrix, float x) {
    // Starts from the identity matrix, with ones on the diagonal at 0, 5, 10 and 15. The Metrics
    // seed passes -0.0315 for the left eye and 0.0315 for the right.
    std::fill(matrix, matrix + 16, 0.0f);
    matrix[0] = matrix[5] = matrix[10] = matrix[15] = 1.0f;
    matrix[12] = x;
}

template <class T>
void put(std::uint8_t* at, T value) {
    // Goes through memcpy because the BMP header fields sit at offsets that need not be aligned
    // for T.
    std::memcpy(at, &value, sizeof value);
}

// A grey 24-bit bottom-up BMP of that size, written into an image record's image field.
template <std::size_t ImageBytes>
void fillImage(SZKL_ImageRecord<ImageBytes>& record, std::int32_t width, std::int32_t height) {
    // 54 bytes is the 14-byte file header plus the 40-byte info header. The static_assert keeps
    // the pixel count from wrapping.
    constexpr std::uint32_t kHeader = 54;
    static_assert(ImageBytes > kHeader);
    // The pixel area fills whatever the record holds after the header, whatever width and height
    // are given.
    const std::uint32_t pixels = static_cast<std::uint32_t>(ImageBytes) - kHeader;
    std::uint8_t* bmp = record.image;
    bmp[0] = 'B';
    bmp[1] = 'M';
    // Offset 2 holds the whole file size, 10 the pixel-data offset, and 14 the info-header size.
    // Next come width, height, planes, bits per pixel, and at 34 the pixel byte count.
    put<std::uint32_t>(bmp + 2, static_cast<std::uint32_t>(ImageBytes));
    put<std::uint32_t>(bmp + 10, kHeader);
    put<std::uint32_t>(bmp + 14, 40);
    put<std::int32_t>(bmp + 18, width);
    // A positive height marks the rows as stored bottom-up.
    put<std::int32_t>(bmp + 22, height);
    put<std::uint16_t>(bmp + 26, 1);
    put<std::uint16_t>(bmp + 28, 24);
    put<std::uint32_t>(bmp + 34, pixels);
    put<std::int32_t>(bmp + 38, 2835);  // 72 dpi
    put<std::int32_t>(bmp + 42, 2835);
    // 0x80 in every colour byte gives a mid-grey image.
    std::memset(bmp + kHeader, 0x80, pixels);
    record.imageSize = static_cast<std::uint32_t>(ImageBytes);
    record.frameTime = static_cast<std::uint64_t>(nowMilliseconds());
    // frameTimeCheck is written after frameTime, so the pair matches once the write is complete.
    record.frameTimeCheck = record.frameTime;
}

void fillPoseEntry(SZKL_PoseEntry& entry, bool tracked) {
    // (0, 0, 0, 1) is the identity rotation. The tracked flag is the only thing that differs
    // between entries.
    setQuaternion(entry.orientation, 0, 0, 0, 1);
    setQuaternion(entry.orientation2, 0, 0, 0, 1);
    entry.tracked = tracked ? 1 : 0;
}

// The gaze points straight ahead along +z from the screen centre.
void fillEye(SZKL_EyeGaze& eye) {
    eye.gazePoint2D[0] = eye.gazePoint2D[1] = 0.0f;
    setVector(eye.gazeVector, 0, 0, 1);
    eye.flags = 0;
}

}  // namespace

// One mapping the fake made, with a writable view of all of it.
class FakeRuntimeService::Mapping {
public:
    // Creates a page-file-backed mapping under the given name and maps all of it for reading and
    // writing. Any failure throws, so a Mapping that exists always has a view.
    Mapping(std::string name, std::size_t size) : name_(std::move(name)), size_(size) {
        handle_ = UniqueHandle(win32::CreateFileMappingA(win32::INVALID_HANDLE_VALUE, nullptr, win32::PAGE_READWRITE,
                                                         0, static_cast<win32::DWORD>(size), name_.c_str()));
        if (!handle_) throw std::runtime_error("CreateFileMappingA(" + name_ + "): " + lastErrorText());
        // CreateFileMappingA succeeds on an existing name and opens that object. Treating this as
        // an error keeps one fake from sharing another's memory.
        if (win32::GetLastError() == win32::ERROR_ALREADY_EXISTS)
            throw std::runtime_error("CreateFileMappingA(" + name_ + "): the name is taken");
        view_ = static_cast<std::uint8_t*>(win32::MapViewOfFile(handle_.get(), win32::FILE_MAP_ALL_ACCESS, 0, 0, size));
        if (view_ == nullptr) throw std::runtime_error("MapViewOfFile(" + name_ + "): " + lastErrorText());
    }
    // Only the view is released here. The handle is closed afterwards by handle_'s own destructor,
    // once the view is gone. Errors are printed instead of thrown because this is a destructor.
    ~Mapping() {
        if (view_ != nullptr && !win32::UnmapViewOfFile(view_))
            std::fprintf(stderr, "FakeRuntimeService: UnmapViewOfFile(%s): %s\n", name_.c_str(),
                         lastErrorText().c_str());
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    const std::string& name() const { return name_; }
    std::size_t size() const { return size_; }
    // The object under the name, through its POSIX name (docs/platform.md, "File mappings").
    void truncate(std::size_t size) {
        const std::string prefix = "Local\\";
        // Strips a leading "Local\\" and adds the POSIX prefix. For example,
        // "Local\\ZirkFake-12-1-Gaze" becomes "/zirk.map.l.ZirkFake-12-1-Gaze".
        const std::string posixName = "/zirk.map.l." + name_.substr(name_.rfind(prefix, 0) == 0 ? prefix.size() : 0);
        const int fd = ::shm_open(posixName.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("shm_open(" + posixName + "): " + std::strerror(errno));
        const int rc = ::ftruncate(fd, static_cast<off_t>(size));
        // errno is saved before close, which can overwrite it.
        const int error = errno;
        ::close(fd);
        if (rc != 0) throw std::runtime_error("ftruncate(" + posixName + "): " + std::strerror(error));
        // size_ only ever shrinks. A truncation to a larger size leaves the old bound, so writes
        // through this Mapping stay within the original view. Once size_ falls below a record's
        // size, as returns null and the simulation skips that record.
        size_ = std::min(size_, size);
    }
    std::uint8_t* bytes() const { return view_; }
    template <class Record>
    Record* as() const {
        // Returns null when the mapping is too small for Record. Every caller checks for null
        // before use.
        return size_ >= sizeof(Record) ? recordAt<Record>(view_) : nullptr;
    }

private:
    std::string name_;
    std::size_t size_;
    UniqueHandle handle_;
    std::uint8_t* view_ = nullptr;
};

// --- Reply

Reply Reply::ok() { return Reply(); }

// code(0) gives a non-error reply that still sends an explicit error code of 0. Any other value
// marks the reply as an error, which stops answer from running.
Reply Reply::code(std::int32_t errorCode) {
    Reply reply;
    reply.errorCode_ = errorCode;
    reply.error_ = errorCode != 0;
    return reply;
}

// An error flag with no error code.
Reply Reply::error() {
    Reply reply;
    reply.error_ = true;
    return reply;
}

// The command is still recorded and answered, but no bytes are sent back.
Reply Reply::drop() {
    Reply reply;
    reply.kind_ = Kind::Drop;
    return reply;
}

// Sends bytes that are not a valid ServerResponse in place of the answer.
Reply Reply::garbage() {
    Reply reply;
    reply.kind_ = Kind::Garbage;
    return reply;
}

// Each modifier copies the reply and changes the copy, so a Reply can be reused as a base for
// several variants.
Reply Reply::after(std::chrono::milliseconds delay) const {
    Reply reply = *this;
    reply.delay_ = delay;
    return reply;
}

// The server keeps the reply until releaseHeld is called.
Reply Reply::held() const {
    Reply reply = *this;
    reply.held_ = true;
    return reply;
}

// Edits run in the order they were added, after answer has filled the response. They can therefore
// override or remove fields that answer set.
Reply Reply::with(std::function<void(Zirk::ServerResponse&)> edit) const {
    Reply reply = *this;
    reply.edits_.push_back(std::move(edit));
    return reply;
}

Reply Reply::without(const std::string& field) const {
    // Looks up the field name now, so a misspelt name throws invalid_argument when the script is
    // written, not when a request arrives.
    const auto* descriptor = Zirk::ServerResponse::descriptor()->FindFieldByName(field);
    if (descriptor == nullptr) throw std::invalid_argument("ServerResponse has no field " + field);
    return with([descriptor](Zirk::ServerResponse& response) {
        response.GetReflection()->ClearField(&response, descriptor);
    });
}

Reply Reply::dataAddress(std::string address) const {
    return with([address](Zirk::ServerResponse& response) { response.set_dataaddress(address); });
}

Reply Reply::stringData(std::string text) const {
    return with([text](Zirk::ServerResponse& response) { response.set_stringdata(text); });
}

Reply Reply::intData(std::int64_t value) const {
    return with([value](Zirk::ServerResponse& response) { response.set_intdata(value); });
}

Reply Reply::boolData(bool value) const {
    return with([value](Zirk::ServerResponse& response) { response.set_booldata(value); });
}

Reply Reply::capabilities(std::int32_t bits) const {
    return with([bits](Zirk::ServerResponse& response) { response.set_capabilities(bits); });
}

// --- FakeRuntimeService

namespace {
// Process-wide numbering from 1. Mapping and event names include it, so several fakes in one
// process get distinct names.
int nextInstance() {
    static std::atomic<int> instances{0};
    return ++instances;
}
}  // namespace

// The server's handler captures this and runs handle on the server's thread. The server is started
// before the constructor returns.
FakeRuntimeService::FakeRuntimeService(int port, RouterServer::BindPause pause)
    : instance_(nextInstance()),
      server_("FakeRuntimeService", [this](const std::string& request) { return handle(request); }, port,
              std::move(pause)) {
    start();
}

FakeRuntimeService::~FakeRuntimeService() {
    // The simulation thread is stopped first, so it no longer touches the mappings while the
    // server and members are shut down.
    stopSimulation();
    stop();
}

std::string FakeRuntimeService::endpoint() const { return server_.endpoint(); }

void FakeRuntimeService::start() { server_.start(); }

void FakeRuntimeService::stop() { server_.stop(); }

void FakeRuntimeService::releaseHeld() { server_.releaseHeld(); }

RouterServer::Action FakeRuntimeService::handle(const std::string& request) {
    const auto arrival = Clock::now();
    Zirk::ServiceCommand command;
    Zirk::ServerResponse response;
    // An unparsable request gets an error reply. It is not recorded and consumes no script.
    if (!parseMessage(command, request)) {
        response.set_error(true);
        return RouterServer::Action::send({serializeMessage(response)});
    }

    Reply reply;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Choosing the reply, applying state changes and recording the command all happen under
        // one lock. Two commands therefore cannot take the same scripted reply or interleave their
        // state changes.
        reply = nextReply(command);
        response.set_error(reply.error_);
        if (reply.errorCode_) response.set_errorcode(*reply.errorCode_);
        if (!response.error()) {
            try {
                // Only a non-error reply reaches answer, so an error reply leaves streams and
                // recording state untouched.
                answer(command, response);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "FakeRuntimeService: %s\n", e.what());
                // A failure inside answer, such as a mapping that cannot be created, replaces the
                // whole response with an error carrying kServerDataCreationError.
                response.Clear();
                response.set_error(true);
                response.set_errorcode(kServerDataCreationError);
            }
        }
        // Keeps at most trafficLimit_ of the newest commands. A small limit can drop commands that
        // a waitFor count is waiting for.
        keepNewest(received_, ReceivedCommand{command, arrival, reply.held_}, trafficLimit_);
    }
    // Waiters are notified only after the command is in received_, so their predicate can see it.
    arrived_.notify_all();

    // Edits run outside the lock and apply to the error response too.
    for (const auto& edit : reply.edits_) edit(response);
    std::string bytes;
    switch (reply.kind_) {
    case Reply::Kind::Drop: return RouterServer::Action::none();
    // The length is given explicitly because the literal contains zero bytes, which would
    // otherwise end the string early.
    case Reply::Kind::Garbage: bytes.assign("\xff\xfe\x00\x01garbage\x80\x00\x7f", 14); break;
    case Reply::Kind::Answer: bytes = serializeMessage(response); break;
    }
    if (reply.held_) return RouterServer::Action::hold({std::move(bytes)});
    return RouterServer::Action::send({std::move(bytes)}, reply.delay_);
}

// Lookup order: the typed script queue, the any-type script queue, the typed default, the any-type
// default, then ok. Scripts are used once in FIFO order, while defaults persist. For example, with
// script(REQUESTDATA, Gaze, A) and script(REQUESTDATA, B), the first Gaze request gets A and the
// second gets B.
Reply FakeRuntimeService::nextReply(const Zirk::ServiceCommand& command) {
    // Only REQUESTDATA and STOPDATA with a datatype get a typed key. Other operations use the
    // any-type key -1 alone.
    const bool typed = (command.op() == Zirk::ServiceCommand::REQUESTDATA ||
                        command.op() == Zirk::ServiceCommand::STOPDATA) &&
                       command.has_datatype();
    const Key anyType{command.op(), -1};
    std::vector<Key> keys;
    if (typed) keys.push_back({command.op(), command.datatype()});
    keys.push_back(anyType);

    for (const auto& key : keys) {
        auto it = scripts_.find(key);
        if (it != scripts_.end() && !it->second.empty()) {
            Reply reply = std::move(it->second.front());
            it->second.pop_front();
            return reply;
        }
    }
    for (const auto& key : keys) {
        auto it = defaults_.find(key);
        if (it != defaults_.end()) return it->second;
    }
    return Reply::ok();
}

void FakeRuntimeService::answer(const Zirk::ServiceCommand& command, Zirk::ServerResponse& response) {
    // Accepts only 0 or 1 as the video index. A missing or out-of-range value makes setVideoState
    // do nothing and makes the query cases report 0.
    const auto videoType = [&command]() -> std::optional<std::size_t> {
        if (!command.has_intdata() || command.intdata() < 0 || command.intdata() > 1) return std::nullopt;
        return static_cast<std::size_t>(command.intdata());
    };
    const auto setVideoState = [&](std::array<std::int64_t, 2>& states, std::int64_t state) {
        if (auto type = videoType()) states[*type] = state;
    };
    // Returns null until the HeadsetState stream exists or while it is too small. Commands that
    // mirror state into the record skip the write in that case.
    const auto headsetState = [this]() -> SZKL_HeadsetState* {
        auto it = mappings_.find(static_cast<int>(EZKL_DataType::HeadsetState));
        return it == mappings_.end() ? nullptr : it->second->as<SZKL_HeadsetState>();
    };

    switch (command.op()) {
    case Zirk::ServiceCommand::REQUESTDATA:
        if (!command.has_datatype() || !knownType(command.datatype())) {
            response.set_error(true);
            response.set_errorcode(kServerDataCreationError);
            break;
        }
        // Creates the stream on first request and returns the same name afterwards until
        // moveMapping gives it a new generation.
        response.set_dataaddress(stream(static_cast<EZKL_DataType>(command.datatype())).name());
        active_[static_cast<std::size_t>(command.datatype())] = true;
        break;
    case Zirk::ServiceCommand::STOPDATA:
        // STOPDATA only clears the flag used for capabilities. The mapping stays alive and is
        // still simulated.
        if (command.has_datatype() && knownType(command.datatype()))
            active_[static_cast<std::size_t>(command.datatype())] = false;
        break;
    case Zirk::ServiceCommand::RUNTIMEINFO: {
        auto* version = response.mutable_version();
        version->set_major_num(kFakeRuntimeVersion.major);
        version->set_minor_num(kFakeRuntimeVersion.minor);
        version->set_build_num(kFakeRuntimeVersion.build);
        break;
    }
    case Zirk::ServiceCommand::GETREQESTEDCAPABILITIES: {
        std::int32_t bits = 0;
        for (int type = 0; type < kTypeCount; ++type)
            if (active_[static_cast<std::size_t>(type)]) bits |= capabilityBit(type);
        response.set_capabilities(bits);
        break;
    }
    case Zirk::ServiceCommand::GETHEADSETHARDWAREINFO: {
        auto* info = response.mutable_headsethardwareinfo();
        info->set_serialnumber(kFakeSerialNumber);
        info->set_manufacturer(kFakeManufacturer);
        info->set_modelname(kFakeModelName);
        break;
    }
    case Zirk::ServiceCommand::GETEYEFRAMESYNCLOCATION:
        // Creates the auto-reset event on first use, so the name returned is valid.
        eyeFrameEvent();
        response.set_stringdata(eyeFrameName_);
        break;
    case Zirk::ServiceCommand::STARTFULLCALIBRATION:
    case Zirk::ServiceCommand::STOPFULLCALIBRATION:
        // One case serves both commands. The flag becomes true only for STARTFULLCALIBRATION and
        // is also written into the headset record when one is mapped.
        calibrating_ = command.op() == Zirk::ServiceCommand::STARTFULLCALIBRATION;
        if (auto* state = headsetState()) state->eyeTrackingCalibrating = calibrating_ ? 1 : 0;
        break;
    case Zirk::ServiceCommand::QUERYFULLCALIBRATION:
        response.set_errorcode(0);
        response.set_booldata(calibrating_);
        break;
    case Zirk::ServiceCommand::TICKCALIBRATOR: {
        auto* calibration = response.mutable_calibrationdata();
        auto* point = calibration->mutable_calibrationpoint();
        point->set_x(0);
        point->set_y(0);
        point->set_z(1);
        calibration->set_calibrationscale(1.0f);
        calibration->set_shouldstopcalibration(false);
        break;
    }
    case Zirk::ServiceCommand::SETPROFILE:
        // The profile is copied into a headset record that already exists. newMapping also seeds
        // later ones from profileId_.
        profileId_ = command.profileid();
        if (auto* state = headsetState()) state->profileId = profileId_;
        break;
    case Zirk::ServiceCommand::STARTRECORDING: setVideoState(recording_, 1); break;
    case Zirk::ServiceCommand::STOPRECORDING: setVideoState(recording_, 0); break;
    case Zirk::ServiceCommand::ISRECORDING: {
        const auto type = videoType();
        response.set_intdata(type ? recording_[*type] : 0);
        break;
    }
    case Zirk::ServiceCommand::STARTPLAYBACK: setVideoState(playing_, 1); break;
    // Playback states are 0 for off, 1 for playing and 2 for paused, as ISPLAYING returns them.
    case Zirk::ServiceCommand::PAUSEPLAYBACK: setVideoState(playing_, 2); break;
    case Zirk::ServiceCommand::OFFPLAYBACK: setVideoState(playing_, 0); break;
    case Zirk::ServiceCommand::ISPLAYING: {
        const auto type = videoType();
        response.set_intdata(type ? playing_[*type] : 0);
        break;
    }
    default: break;
    }
}

void FakeRuntimeService::script(Operation op, Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    // -1 is the any-type key that nextReply tries after the typed one.
    scripts_[{op, -1}].push_back(std::move(reply));
}

void FakeRuntimeService::script(Operation op, EZKL_DataType type, Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[{op, static_cast<int>(type)}].push_back(std::move(reply));
}

void FakeRuntimeService::setDefault(Operation op, Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaults_[{op, -1}] = std::move(reply);
}

void FakeRuntimeService::setDefault(Operation op, EZKL_DataType type, Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaults_[{op, static_cast<int>(type)}] = std::move(reply);
}

// Removes one-shot scripts and persistent defaults alike. Received commands are kept.
void FakeRuntimeService::clearScripts() {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.clear();
    defaults_.clear();
}

std::vector<ReceivedCommand> FakeRuntimeService::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so the caller can read it without holding the lock.
    return received_;
}

std::vector<ReceivedCommand> FakeRuntimeService::received(Operation op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ReceivedCommand> matching;
    std::copy_if(received_.begin(), received_.end(), std::back_inserter(matching),
                 [op](const ReceivedCommand& c) { return c.op() == op; });
    return matching;
}

void FakeRuntimeService::setTrafficLimit(std::size_t commands) {
    std::lock_guard<std::mutex> lock(mutex_);
    trafficLimit_ = commands;
}

void FakeRuntimeService::clearReceived() {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
}

// Counts matching commands in received_, including those recorded before the call. Call
// clearReceived first to wait only for new ones.
bool FakeRuntimeService::waitFor(Operation op, std::size_t count, std::chrono::milliseconds limit) const {
    return waitFor([op](const ReceivedCommand& c) { return c.op() == op; }, count, limit);
}

bool FakeRuntimeService::waitFor(const std::function<bool(const ReceivedCommand&)>& match, std::size_t count,
                                 std::chrono::milliseconds limit) const {
    return waitUntil(
        [&](const std::vector<ReceivedCommand>& commands) {
            return static_cast<std::size_t>(std::count_if(commands.begin(), commands.end(), match)) >= count;
        },
        limit);
}

bool FakeRuntimeService::waitUntil(const std::function<bool(const std::vector<ReceivedCommand>&)>& done,
                                   std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked under mutex_ on every arrival and once more at the deadline. It
    // returns false if the condition still fails when limit runs out.
    return arrived_.wait_for(lock, limit, [&] { return done(received_); });
}

// --- Data streams

FakeRuntimeService::Mapping& FakeRuntimeService::stream(EZKL_DataType type) {
    // Returns the current mapping for the type, creating and seeding it with the default size on
    // first use. Callers must hold mutex_.
    auto it = mappings_.find(typeIndex(type));
    if (it != mappings_.end()) return *it->second;
    return newMapping(type, storageSize(static_cast<int>(type)));
}

FakeRuntimeService::Mapping& FakeRuntimeService::newMapping(EZKL_DataType type, std::size_t size) {
    const int index = typeIndex(type);
    // The first mapping of a type has no suffix, and later ones get "-2", "-3" and so on. For
    // example, a second Gaze mapping in process 12, instance 1 is "Local\\ZirkFake-12-1-Gaze-2".
    const int generation = ++generations_[index];
    std::string name = "Local\\ZirkFake-" + std::to_string(win32::GetCurrentProcessId()) + "-" +
                       std::to_string(instance_) + "-" + kTypeNames[index];
    if (generation > 1) name += "-" + std::to_string(generation);
    auto mapping = std::make_unique<Mapping>(name, size);

    auto old = mappings_.find(index);
    if (old != mappings_.end()) {
        // A replacement copies as much of the old contents as fits. The old Mapping is destroyed
        // when it is replaced in mappings_, which unmaps its view.
        std::memcpy(mapping->bytes(), old->second->bytes(), std::min(size, old->second->size()));
        old->second = std::move(mapping);
        return *old->second;
    }

    // A fresh stream: a record a working service would show.
    const std::int64_t now = nowMilliseconds();
    // Seeding happens only for a type's first mapping. Types without a layout, and mappings too
    // small for their record, are left as created.
    switch (type) {
    case EZKL_DataType::HeadsetState:
        if (auto* state = mapping->as<SZKL_HeadsetState>()) {
            state->serviceTime = now;
            state->eyeTrackerConnected = state->eyeTrackerReady = 1;
            state->positionTrackerConnected = state->positionCameraReady = 1;
            state->headsetConnected = state->hardwareReady = 1;
            state->firmwareVersion = kFakeFirmwareVersion;
            state->eyeTrackingEnabled = state->eyeTrackingCalibrated = 1;
            state->eyeTrackingCalibrating = calibrating_ ? 1 : 0;
            state->lastEyeDataTime = now;
            state->motionReady = state->positionReady = 1;
            state->profileId = profileId_;
            state->lastPositionDataTime = now;
        }
        break;
    case EZKL_DataType::Orientation:
    case EZKL_DataType::Position:
        if (auto* pose = mapping->as<SZKL_PoseRecord>()) {
            pose->id = 1;
            pose->timestamp = static_cast<std::uint64_t>(nowMicroseconds());
            // Only the first pose entry is marked tracked. The simulation later moves that one
            // entry.
            for (auto& entry : pose->entries) fillPoseEntry(entry, &entry == &pose->entries[0]);
            pose->entries[0].standingHeight = 0.7f;
        }
        break;
    case EZKL_DataType::Gaze:
        if (auto* gaze = mapping->as<SZKL_GazeRecord>()) {
            fillEye(gaze->left);
            fillEye(gaze->right);
            setVector(gaze->convergenceDirection, 0, 0, 1);
            gaze->convergenceDistance = 1.5f;
            gaze->timestamp = static_cast<std::uint64_t>(now);
            gaze->id = 1;
            gaze->pupilDilation = 0.5f;
            gaze->iod = 63.0f;
            gaze->ipd = 62.0f;
            gaze->pupilRadiusLeft = gaze->pupilRadiusRight = 2.0f;
            gaze->attentionFlags = Zirk::kAttendingFlag;
        }
        break;
    case EZKL_DataType::Metrics:
        if (auto* metrics = mapping->as<SZKL_MetricsRecord>()) {
            const float left[4] = {-1.1f, 0.9f, 1.0f, -1.0f};
            const float right[4] = {-0.9f, 1.1f, 1.0f, -1.0f};
            std::copy(left, left + 4, metrics->projectionLeft);
            std::copy(right, right + 4, metrics->projectionRight);
            setTranslation(metrics->eyeToHeadLeft, -0.0315f);
            setTranslation(metrics->eyeToHeadRight, 0.0315f);
        }
        break;
    case EZKL_DataType::EyeImage:
        if (auto* image = mapping->as<SZKL_EyeImageRecord>()) fillImage(*image, 640, 240);
        break;
    case EZKL_DataType::PositionImage:
        if (auto* image = mapping->as<SZKL_PositionImageRecord>()) fillImage(*image, 640, 480);
        break;
    default: break;
    }
    // Stores the new mapping under the type index and returns a reference to the stored object.
    return *(mappings_[index] = std::move(mapping));
}

std::string FakeRuntimeService::mappingName(EZKL_DataType type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = mappings_.find(typeIndex(type));
    // An empty name means the stream has not been requested or created yet.
    return it == mappings_.end() ? std::string() : it->second->name();
}

std::string FakeRuntimeService::moveMapping(EZKL_DataType type, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    stream(type);  // so that a fresh stream's record is carried over
    // A size of 0 means the type's default size. The returned name is the new generation's, so a
    // later REQUESTDATA answers with the moved address.
    return newMapping(type, size == 0 ? storageSize(static_cast<int>(type)) : size).name();
}

void FakeRuntimeService::truncateMapping(EZKL_DataType type, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Shrinks the object behind the current name. Later reads and writes through the fake are
    // bounded by the smaller size.
    stream(type).truncate(size);
}

void FakeRuntimeService::writeBytes(EZKL_DataType type, std::size_t offset, const void* bytes, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    Mapping& mapping = stream(type);
    // offset is checked first, so mapping.size() - offset cannot wrap. For example, with size 100,
    // offset 90 and length 20, 20 > 10 throws.
    if (offset > mapping.size() || size > mapping.size() - offset)
        throw std::out_of_range("FakeRuntimeService::writeBytes past the end of " + mapping.name());
    std::memcpy(mapping.bytes() + offset, bytes, size);
}

std::vector<std::uint8_t> FakeRuntimeService::readBytes(EZKL_DataType type, std::size_t offset, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    Mapping& mapping = stream(type);
    if (offset > mapping.size() || size > mapping.size() - offset)
        throw std::out_of_range("FakeRuntimeService::readBytes past the end of " + mapping.name());
    return std::vector<std::uint8_t>(mapping.bytes() + offset, mapping.bytes() + offset + size);
}

void FakeRuntimeService::editBytes(EZKL_DataType type, std::size_t size,
                                   const std::function<void(std::uint8_t*)>& edit) {
    std::lock_guard<std::mutex> lock(mutex_);
    Mapping& mapping = stream(type);
    // Only the caller's stated size is checked. The callback receives the start of the view and
    // runs while mutex_ is held, so it must not call back into the fake.
    if (size > mapping.size())
        throw std::out_of_range("FakeRuntimeService::editRecord past the end of " + mapping.name());
    edit(mapping.bytes());
}

void FakeRuntimeService::setRecordError(EZKL_DataType type, std::int32_t code) {
    // Takes no lock itself, because writeBytes takes mutex_.
    const auto offset = errorOffset(typeIndex(type));
    if (!offset) throw std::invalid_argument("FakeRuntimeService: no record layout for data type " +
                                             std::to_string(static_cast<int>(type)));
    writeBytes(type, *offset, &code, sizeof code);
}

// --- Eye-frame event

void* FakeRuntimeService::eyeFrameEvent() {
    // Callers hold mutex_, so the event is created once. It is auto-reset and starts unsignalled.
    if (!eyeFrame_) {
        const std::string name = "Local\\ZirkFake-" + std::to_string(win32::GetCurrentProcessId()) + "-" +
                                 std::to_string(instance_) + "-EyeFrame";
        // The name is widened one char at a time, which holds for the ASCII characters used here.
        const std::u16string wide(name.begin(), name.end());
        eyeFrame_ = UniqueHandle(win32::CreateEventW(nullptr, 0, 0, wide.c_str()));
        if (!eyeFrame_) throw std::runtime_error("CreateEventW(" + name + "): " + lastErrorText());
        eyeFrameName_ = name;
    }
    return eyeFrame_.get();
}

std::string FakeRuntimeService::eyeFrameEventName() {
    std::lock_guard<std::mutex> lock(mutex_);
    eyeFrameEvent();
    return eyeFrameName_;
}

void FakeRuntimeService::signalEyeFrame() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!win32::SetEvent(eyeFrameEvent())) throw std::runtime_error("SetEvent: " + lastErrorText());
}

// --- Simulation

void FakeRuntimeService::startSimulation() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second call while the simulation runs does nothing.
    if (simulating_) return;
    // These streams are created up front so the thread has records to move. The image streams are
    // updated only if a test has created them.
    for (auto type : {EZKL_DataType::HeadsetState, EZKL_DataType::Orientation, EZKL_DataType::Position,
                      EZKL_DataType::Gaze, EZKL_DataType::Metrics})
        stream(type);
    simulating_ = true;
    simulation_ = std::thread([this] { simulate(); });
}

void FakeRuntimeService::stopSimulation() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag is cleared under the lock, so the thread sees it at its next wait. The notify
        // and join happen after the lock is released, because the thread needs the lock to finish
        // its frame. Calling this twice is harmless.
        simulating_ = false;
    }
    simulationStop_.notify_all();
    if (simulation_.joinable()) simulation_.join();
}

void FakeRuntimeService::simulate() {
    const auto start = Clock::now();
    auto next = start;
    // The thread holds mutex_ while it writes a frame and releases it only inside wait_until.
    std::unique_lock<std::mutex> lock(mutex_);
    for (std::uint64_t frame = 1; simulating_; ++frame) {
        simulateFrame(std::chrono::duration<double>(Clock::now() - start).count(), frame);
        // Deadlines advance by a fixed step from the start, so slow frames do not add drift. If a
        // frame overruns, the next wait returns at once.
        next += kFramePeriod;
        simulationStop_.wait_until(lock, next, [this] { return !simulating_; });
    }
}

void FakeRuntimeService::simulateFrame(double seconds, std::uint64_t frame) {
    const auto t = static_cast<float>(seconds);
    const std::int64_t nowMs = nowMilliseconds();
    const auto find = [this](EZKL_DataType type) -> Mapping* {
        auto it = mappings_.find(static_cast<int>(type));
        return it == mappings_.end() ? nullptr : it->second.get();
    };

    // At t = 0, x = y = 0, so the gaze vector is (0, 0, 1). Dividing by length normalises (x, y,
    // 1) for any t.
    if (auto* mapping = find(EZKL_DataType::Gaze); auto* gaze = mapping ? mapping->as<SZKL_GazeRecord>() : nullptr) {
        // The eyes wander over the screen and blink for 150 ms every 4 s.
        const float x = 0.5f * std::sin(0.6f * t);
        const float y = 0.4f * std::sin(0.9f * t);
        const float length = std::sqrt(x * x + y * y + 1.0f);
        // For example, t = 8.1 gives fmod 0.1, so the eyes are closed. t = 8.2 gives 0.2, so they
        // are open.
        const bool closed = std::fmod(t, 4.0f) < 0.15f;
        for (SZKL_EyeGaze* eye : {&gaze->left, &gaze->right}) {
            eye->gazePoint2D[0] = x;
            eye->gazePoint2D[1] = y;
            setVector(eye->gazeVector, x / length, y / length, 1.0f / length);
            eye->flags = closed ? Zirk::kEyeClosedFlag : 0;
        }
        setVector(gaze->convergenceDirection, x / length, y / length, 1.0f / length);
        gaze->convergenceDistance = 1.5f + 0.5f * std::sin(0.3f * t);
        gaze->pupilDilation = 0.5f + 0.1f * std::sin(0.2f * t);
        gaze->timestamp = static_cast<std::uint64_t>(nowMs);
        gaze->id = frame;
    }

    // The head turns slowly about the vertical axis and sways a little.
    const float yaw = 0.2f * t;
    // Orientation and Position, when both are mapped, get the same head pose each frame.
    for (auto type : {EZKL_DataType::Orientation, EZKL_DataType::Position}) {
        auto* mapping = find(type);
        auto* pose = mapping ? mapping->as<SZKL_PoseRecord>() : nullptr;
        if (pose == nullptr) continue;
        SZKL_PoseEntry& head = pose->entries[0];
        // A rotation of yaw radians about the y axis. The angular velocity of 0.2 below matches
        // yaw's rate of change.
        setQuaternion(head.orientation, 0, std::sin(yaw / 2), 0, std::cos(yaw / 2));
        std::copy(head.orientation, head.orientation + 4, head.orientation2);
        setVector(head.angularVelocity, 0, 0.2f, 0);
        setVector(head.position, 0.05f * std::sin(0.5f * t), 0.02f * std::sin(0.9f * t), 0);
        // The velocity is the time derivative of the position above. For example, d/dt of 0.05
        // sin(0.5t) is 0.025 cos(0.5t).
        setVector(head.velocity, 0.025f * std::cos(0.5f * t), 0.018f * std::cos(0.9f * t), 0);
        head.tracked = 1;
        pose->id = frame;
        // Pose timestamps are in microseconds, while gaze, headset and image times are in
        // milliseconds.
        pose->timestamp = static_cast<std::uint64_t>(nowMicroseconds());
    }

    if (auto* mapping = find(EZKL_DataType::HeadsetState);
        auto* state = mapping ? mapping->as<SZKL_HeadsetState>() : nullptr) {
        state->serviceTime = nowMs;
        state->lastEyeDataTime = nowMs;
        state->lastPositionDataTime = nowMs;
    }

    // frameTimeCheck last, as the service does.
    if (auto* mapping = find(EZKL_DataType::EyeImage);
        auto* image = mapping ? mapping->as<SZKL_EyeImageRecord>() : nullptr) {
        image->frameTime = static_cast<std::uint64_t>(nowMs);
        image->frameTimeCheck = image->frameTime;
    }
    if (auto* mapping = find(EZKL_DataType::PositionImage);
        auto* image = mapping ? mapping->as<SZKL_PositionImageRecord>() : nullptr) {
        image->frameTime = static_cast<std::uint64_t>(nowMs);
        image->frameTimeCheck = image->frameTime;
    }

    // Signals the eye-frame event once per frame, but only after a test or command has created it.
    // The result of SetEvent is ignored here.
    if (eyeFrame_) win32::SetEvent(eyeFrame_.get());
}

}  // namespace zirktest
