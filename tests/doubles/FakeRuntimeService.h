#pragma once
// FakeRuntimeService: the runtime service as the headset client sees it, in-process, for tests and the
// demo. A ROUTER socket on tcp://127.0.0.1 (a free port, or the one given), served by a thread of its own
// on a ZeroMQ context of its own; one ServiceCommand in, one ServerResponse out. It publishes every data
// stream as a named file mapping holding a valid record (SZKL_* of headset/DataRecords.h) and the
// eye-frame event, both under names unique to the instance ("Local\ZirkFake-<pid>-<n>-<what>").
//
//   zirktest::FakeRuntimeService fake;                       // serving from here on
//   ... point the client at fake.port() ...
//   fake.script(Zirk::ServiceCommand::KEEPALIVE, zirktest::Reply::code(3002));   // the next keep-alive
//   fake.setDefault(Zirk::ServiceCommand::REQUESTDATA, EZKL_DataType::Gaze, zirktest::Reply::code(1000));
//   fake.editRecord<SZKL_GazeRecord>(EZKL_DataType::Gaze, [](SZKL_GazeRecord& r) { r.timestamp = 5; });
//   ASSERT_TRUE(fake.waitFor(Zirk::ServiceCommand::STOPDATA));
//
// Unscripted answers, as a service that works: REQUESTDATA creates the type's mapping on first use (its
// storage size, a default record) and names it in dataAddress, later requests name it again; types 5 and
// 7 to 9 get a 4096-byte zero mapping, types outside 0..10 errorCode 3003. RUNTIMEINFO gives
// kFakeRuntimeVersion; GETREQESTEDCAPABILITIES the client capability bits of the streams requested and
// not stopped; GETHEADSETHARDWAREINFO the kFake* texts; GETEYEFRAMESYNCLOCATION the event's name.
// STARTFULLCALIBRATION / STOPFULLCALIBRATION switch the calibration that QUERYFULLCALIBRATION reports
// (errorCode 0 and boolData) and HeadsetState's eyeTrackingCalibrating; SETPROFILE sets HeadsetState's
// profileId; STARTRECORDING / STOPRECORDING and STARTPLAYBACK / PAUSEPLAYBACK / OFFPLAYBACK set the
// states (per video type in intData) that ISRECORDING / ISPLAYING return in intData; TICKCALIBRATOR gives
// calibrationData point (0, 0, 1), scale 1, shouldStopCalibration false. Everything else: Error false.
//
// A command takes effect (mapping made, state changed) unless it is answered by Reply::code(non-zero) or
// Reply::error(); a dropped, late or garbled reply does not undo it. A request that is no ServiceCommand
// gets Error true and is not recorded. stop() closes only the socket: mappings, the event, the recorded
// traffic and the scripts stay for start(). The fake's handles and views are the process's own
// too: they count in win32::testing::openHandleCount() and mappedViewCount(), and failures injected into
// CreateFileMappingA, MapViewOfFile or CreateEventW hit the fake as well (make the mapping first: any
// record access does); a mapping or event the fake cannot make is answered with errorCode 3003.

#include "RuntimeCommon/Enums.h"
#include "RuntimeCommon/SharedMemory.h"
#include "ZirkRPC.pb.h"
#include "doubles/RouterServer.h"
#include "doubles/TrafficLimit.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zirktest {

using Operation = Zirk::ServiceCommand_Operation;

struct FakeVersion {
    std::int32_t major, minor, build;
};
inline constexpr FakeVersion kFakeRuntimeVersion{1, 18, 42};
inline constexpr const char* kFakeSerialNumber = "ZF-0000-4711";
inline constexpr const char* kFakeManufacturer = "Zirk Test Doubles";
inline constexpr const char* kFakeModelName = "Fake Headset";
inline constexpr std::uint32_t kFakeFirmwareVersion = 45;

// How the fake answers one command. Start from one of the factories, then refine with the members, which
// return a changed copy: Reply::ok().intData(3).after(std::chrono::milliseconds(300)).
class Reply {
public:
    // The fake's own answer (see the top of this file).
    static Reply ok();
    // errorCode set; Error true unless the code is 0. A non-zero code means the command had no effect.
    static Reply code(std::int32_t errorCode);
    // Error true and no errorCode; the command had no effect.
    static Reply error();
    // No reply at all.
    static Reply drop();
    // Bytes that are no ServerResponse (not valid protobuf, not UTF-8, embedded zeros).
    static Reply garbage();

    // Sent `delay` after the command arrived; the fake serves other commands meanwhile.
    Reply after(std::chrono::milliseconds delay) const;
    // Sent only when the test calls releaseHeld() (a delay then no longer counts); the fake serves other
    // commands meanwhile. The command is recorded (and takes effect) on arrival, so waitFor() tells when
    // the client's exchange is in progress.
    Reply held() const;
    // Changes the reply after the fake has filled it. Runs on the fake's thread: capture by value.
    Reply with(std::function<void(Zirk::ServerResponse&)> edit) const;
    // Clears a field of ServerResponse by name ("dataAddress", "boolData", even "Error", which makes a
    // reply the client cannot parse). Throws std::invalid_argument for a name the message lacks.
    Reply without(const std::string& field) const;
    // Shorthands of with().
    Reply dataAddress(std::string address) const;
    Reply stringData(std::string text) const;
    Reply intData(std::int64_t value) const;
    Reply boolData(bool value) const;
    Reply capabilities(std::int32_t bits) const;

private:
    friend class FakeRuntimeService;
    enum class Kind { Answer, Drop, Garbage };

    Kind kind_ = Kind::Answer;
    std::optional<std::int32_t> errorCode_;
    bool error_ = false;
    std::chrono::milliseconds delay_{0};
    bool held_ = false;
    std::vector<std::function<void(Zirk::ServerResponse&)>> edits_;
};

// One command as the fake parsed it.
struct ReceivedCommand {
    Zirk::ServiceCommand command;
    std::chrono::steady_clock::time_point time;  // when it arrived
    bool held = false;                           // answered by a Reply::held()

    Operation op() const { return command.op(); }
};

class FakeRuntimeService {
public:
    // Binds (0: a free port; see RouterServer::start for a port that is held) and starts serving.
    explicit FakeRuntimeService(int port = 0, RouterServer::BindPause pause = {});
    // Stops serving and the simulation; closes the fake's mappings and event (a client's views keep a
    // mapping alive until they are closed).
    ~FakeRuntimeService();
    FakeRuntimeService(const FakeRuntimeService&) = delete;
    FakeRuntimeService& operator=(const FakeRuntimeService&) = delete;

    int port() const { return server_.port(); }
    std::string endpoint() const;

    // Closes the socket (replies still waiting are lost) and ends the thread; no-op when stopped.
    void stop();
    // Serves again on the same port, as a service that went away and came back; no-op when running.
    void start();
    // Sends every held reply of a command that has been recorded (see Reply::held()); later ones stay held.
    void releaseHeld();

    // --- Answers. A command takes the first of: the oldest script() for its operation and data type, the
    // oldest script() for its operation, setDefault() for its operation and data type, setDefault() for
    // its operation, Reply::ok(). The data-type forms are for REQUESTDATA and STOPDATA.
    void script(Operation op, Reply reply);
    void script(Operation op, EZKL_DataType type, Reply reply);
    void setDefault(Operation op, Reply reply);
    void setDefault(Operation op, EZKL_DataType type, Reply reply);
    // Back to Reply::ok() everywhere; recorded traffic, mappings and states stay.
    void clearScripts();

    // --- Traffic, across restarts, in the order it arrived: the newest commands, no more than the limit
    // (kDefaultTrafficLimit), so that a fake that serves for days does not grow; the older half is forgotten
    // when a command would pass it.
    void setTrafficLimit(std::size_t commands);
    std::vector<ReceivedCommand> received() const;
    std::vector<ReceivedCommand> received(Operation op) const;
    void clearReceived();
    // Wait until at least `count` received commands match (or are of `op`), or until the whole list
    // satisfies `done`; false when the limit passed first.
    bool waitFor(Operation op, std::size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    bool waitFor(const std::function<bool(const ReceivedCommand&)>& match, std::size_t count = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    bool waitUntil(const std::function<bool(const std::vector<ReceivedCommand>&)>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    // --- Data streams. Each call below makes the type's mapping first when it has none yet.
    // The name REQUESTDATA gives for the type now; empty before the mapping exists.
    std::string mappingName(EZKL_DataType type) const;
    // Replaces the type's mapping by a new one under a new name, `size` bytes (0: the storage size; less
    // makes a mapping the client cannot map), carrying the record over as far as it fits; the fake lets
    // go of the old mapping. Returns the new name, which the next REQUESTDATA of the type gives.
    std::string moveMapping(EZKL_DataType type, std::size_t size = 0);
    // Cuts the object behind the type's mapping down to `size` bytes under its name, as a service that
    // misbehaves would (ftruncate of the shared-memory object); views of it then lose their pages past the
    // cut. The fake's own accesses stop at the cut. Throws std::runtime_error when the object cannot be cut.
    void truncateMapping(EZKL_DataType type, std::size_t size);
    // Raw access to the type's record. Throws std::out_of_range past the end of the mapping.
    void writeBytes(EZKL_DataType type, std::size_t offset, const void* bytes, std::size_t size);
    std::vector<std::uint8_t> readBytes(EZKL_DataType type, std::size_t offset, std::size_t size);
    // Writes `code` into the record's error field.
    void setRecordError(EZKL_DataType type, std::int32_t code);

    // Typed access with the record structs (SZKL_GazeRecord, SZKL_PoseRecord, ...). editRecord changes
    // the record in place, under the fake's lock (so not torn by the simulation).
    template <class Record>
    Record record(EZKL_DataType type) {
        static_assert(std::is_trivially_copyable_v<Record>);
        Record copy;
        const auto bytes = readBytes(type, 0, sizeof(Record));
        std::memcpy(&copy, bytes.data(), sizeof(Record));
        return copy;
    }
    template <class Record>
    void setRecord(EZKL_DataType type, const Record& record) {
        static_assert(std::is_trivially_copyable_v<Record>);
        writeBytes(type, 0, &record, sizeof(Record));
    }
    template <class Record, class Edit>
    void editRecord(EZKL_DataType type, Edit edit) {
        static_assert(std::is_trivially_copyable_v<Record>);
        editBytes(type, sizeof(Record), [&edit](std::uint8_t* bytes) { edit(*reinterpret_cast<Record*>(bytes)); });
    }

    // --- The eye-frame event (made on first use): its name, as GETEYEFRAMESYNCLOCATION gives it, and one
    // signal of it (a SetEvent: it releases one wait, or stays set for the next).
    std::string eyeFrameEventName();
    void signalEyeFrame();

    // --- Animation at about 60 Hz (the executable's --simulate): gaze, head pose (a slow turn), fresh
    // HeadsetState times, image frame times of existing image streams, and an eye-frame signal per frame.
    // Makes the HeadsetState, Orientation, Position, Gaze and Metrics mappings.
    void startSimulation();
    void stopSimulation();

private:
    class Mapping;
    struct Key {
        Operation op;
        int type;  // -1: any
        bool operator<(const Key& other) const {
            return op != other.op ? op < other.op : type < other.type;
        }
    };

    RouterServer::Action handle(const std::string& request);
    Reply nextReply(const Zirk::ServiceCommand& command);
    void answer(const Zirk::ServiceCommand& command, Zirk::ServerResponse& response);
    void simulate();
    void simulateFrame(double seconds, std::uint64_t frame);

    // Callers hold mutex_.
    Mapping& stream(EZKL_DataType type);
    Mapping& newMapping(EZKL_DataType type, std::size_t size);
    void* eyeFrameEvent();
    void editBytes(EZKL_DataType type, std::size_t size, const std::function<void(std::uint8_t*)>& edit);

    const int instance_;

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::map<Key, std::deque<Reply>> scripts_;
    std::map<Key, Reply> defaults_;
    std::vector<ReceivedCommand> received_;
    std::size_t trafficLimit_ = kDefaultTrafficLimit;

    std::map<int, std::unique_ptr<Mapping>> mappings_;
    std::map<int, int> generations_;  // mappings made per type, for new names
    std::array<bool, 11> active_{};   // requested and not stopped
    UniqueHandle eyeFrame_;
    std::string eyeFrameName_;
    bool calibrating_ = false;
    std::int32_t profileId_ = 0;
    std::array<std::int64_t, 2> recording_{};  // per video type
    std::array<std::int64_t, 2> playing_{};

    std::thread simulation_;
    bool simulating_ = false;  // under mutex_
    std::condition_variable simulationStop_;

    RouterServer server_;  // last: it stops before the state its handler reads goes away
};

}  // namespace zirktest
