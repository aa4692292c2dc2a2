// The headset's rendering reads against a fake runtime service: motion and position readiness, head poses,
// projection matrices from the service's raw frustum values, eye-to-head matrices and the interocular
// distance. What each operation checks first and which code it returns, which record and entry the values
// come from, the camera offsets taken from the configuration once per process, and the display metrics
// stream that the first metrics read registers for good.
#include "HeadsetWithFakeService.h"

#include "RuntimeCommon/Config.h"
#include "RuntimeCommon/ProjectionMath.h"

#include <glm/gtc/type_ptr.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using zirktest::Command;
using zirktest::Reply;

// Short names for the streams whose records the reads use.
constexpr EZKL_DataType kState = EZKL_DataType::HeadsetState;
constexpr EZKL_DataType kOrientation = EZKL_DataType::Orientation;
constexpr EZKL_DataType kPosition = EZKL_DataType::Position;
constexpr EZKL_DataType kMetrics = EZKL_DataType::Metrics;

// Short names for the codes the checks expect.
constexpr EZKL_ErrorCode kOk = EZKL_ErrorCode::None;
constexpr EZKL_ErrorCode kNullOutput = EZKL_ErrorCode::API_NullOutPointersOnly;
constexpr EZKL_ErrorCode kOverlap = EZKL_ErrorCode::API_OverlappingOutPointers;
constexpr EZKL_ErrorCode kNotInitialised = EZKL_ErrorCode::API_InitNotCalled;
constexpr EZKL_ErrorCode kNotRegistered = EZKL_ErrorCode::API_NotRegistered;
constexpr EZKL_ErrorCode kNotConnected = EZKL_ErrorCode::Connect_NotConnected;
constexpr EZKL_ErrorCode kNotTracked = EZKL_ErrorCode::Position_ObjectNotTracked;
constexpr std::int32_t kServiceError = 1003;  // what the service writes into a record it cannot fill
// A record's own error reaches the caller as its raw value cast to the error code type, so the
// tests compare against that cast.
constexpr EZKL_ErrorCode kRecordError = static_cast<EZKL_ErrorCode>(kServiceError);

// Every projection call uses these planes, so the worked value -2·far·near/(far−near) is
// -2·100·0.1/99.9 ≈ -0.2002.
constexpr float kNear = 0.1f;
constexpr float kFar = 100.0f;

// The three configuration keys for the camera offsets: horizontal is added to x, floor to the
// standing height (y) and depth to z of the standing position.
constexpr const char* kHorizontalKey = "POSITION_TRACKING_CAMERA_HORIZ_OFFSET";
constexpr const char* kFloorKey = "POSITION_TRACKING_CAMERA_FLOOR_OFFSET";
constexpr const char* kDepthKey = "POSITION_TRACKING_CAMERA_DEPTH_OFFSET";

// --- The operations, called alike: an entry index (only the pose by index uses it) and up to two outputs.

using Call = EZKL_ErrorCode (*)(Zirk::ZKLHeadset&, int index, void* left, void* right);

// Gives every read one call shape, so the parameterised tests can drive any of them. The
// captureless lambdas convert to the Call function pointer.
struct Operation {
    const char* name;
    EZKL_DataType stream;  // the record the operation reads
    // Bytes in each output. OutputBuffer uses it to place the outputs, and the checks use it to
    // find where a write may fall.
    std::size_t outputSize;
    bool pair;  // a left and a right output
    Call call;
};

// Both readiness flags read the HeadsetState record. Their lambdas ignore the index and the right
// output.
const Operation kIsMotionReady{"IsMotionReady", kState, sizeof(bool), false,
                               [](Zirk::ZKLHeadset& h, int, void* out, void*) {
                                   return h.IsMotionReady(static_cast<bool*>(out));
                               }};
const Operation kIsPositionReady{"IsPositionReady", kState, sizeof(bool), false,
                                 [](Zirk::ZKLHeadset& h, int, void* out, void*) {
                                     return h.IsPositionReady(static_cast<bool*>(out));
                                 }};
const Operation kGetHmdPose{"GetHmdPose", kPosition, sizeof(Zirk_Pose), false,
                            [](Zirk::ZKLHeadset& h, int, void* out, void*) {
                                return h.GetHmdPose(static_cast<Zirk_Pose*>(out));
                            }};
// The only operation that passes the index on.
const Operation kGetPoseByIndex{"GetPoseByIndex", kPosition, sizeof(Zirk_Pose), false,
                                [](Zirk::ZKLHeadset& h, int index, void* out, void*) {
                                    return h.GetPoseByIndex(index, static_cast<Zirk_Pose*>(out));
                                }};
// The projection operations always pass kNear and kFar, so expected matrices can be rebuilt with
// the same planes.
const Operation kGetProjectionMatricesLH{
    "GetProjectionMatricesLH", kMetrics, sizeof(Zirk_Matrix44), true,
    [](Zirk::ZKLHeadset& h, int, void* left, void* right) {
        return h.GetProjectionMatricesLH(kNear, kFar, static_cast<Zirk_Matrix44*>(left),
                                         static_cast<Zirk_Matrix44*>(right));
    }};
const Operation kGetProjectionMatricesRH{
    "GetProjectionMatricesRH", kMetrics, sizeof(Zirk_Matrix44), true,
    [](Zirk::ZKLHeadset& h, int, void* left, void* right) {
        return h.GetProjectionMatricesRH(kNear, kFar, static_cast<Zirk_Matrix44*>(left),
                                         static_cast<Zirk_Matrix44*>(right));
    }};
const Operation kGetRawProjectionValues{
    "GetRawProjectionValues", kMetrics, sizeof(Zirk_ProjectionParams), true,
    [](Zirk::ZKLHeadset& h, int, void* left, void* right) {
        return h.GetRawProjectionValues(static_cast<Zirk_ProjectionParams*>(left),
                                        static_cast<Zirk_ProjectionParams*>(right));
    }};
const Operation kGetEyeToHeadMatrices{
    "GetEyeToHeadMatrices", kMetrics, sizeof(Zirk_Matrix44), true,
    [](Zirk::ZKLHeadset& h, int, void* left, void* right) {
        return h.GetEyeToHeadMatrices(static_cast<Zirk_Matrix44*>(left), static_cast<Zirk_Matrix44*>(right));
    }};
// A single output, though it reads the Metrics record like the pair operations.
const Operation kGetIOD{"GetIOD", kMetrics, sizeof(float), false, [](Zirk::ZKLHeadset& h, int, void* out, void*) {
                            return h.GetIOD(static_cast<float*>(out));
                        }};

// All five Metrics reads, used by the on-demand tests to show that none sends another command once
// Metrics is registered.
const Operation* const kMetricsOperations[] = {&kGetProjectionMatricesLH, &kGetProjectionMatricesRH,
                                               &kGetRawProjectionValues, &kGetEyeToHeadMatrices, &kGetIOD};

// Lets googletest print an Operation parameter as its name rather than as raw bytes.
void PrintTo(const Operation* op, std::ostream* out) { *out << op->name; }

// Outputs placed in one sentinel-filled buffer, so that any byte written where it should not be shows.
enum class Outputs {
    Given,            // the one output
    Null,             // the one output null
    Both,             // right directly after left: touching, not overlapping
    RightBeforeLeft,  // touching the other way round
    LeftOnly,
    RightOnly,
    Neither,
    // Both outputs at offset 0, the fullest overlap.
    Same,
    RightInsideLeft,  // right starts 4 bytes before left ends
    LeftInsideRight,
};

// Every buffer byte starts with this value, so any byte that differs after a call was written.
constexpr unsigned char kSentinel = 0xA5;

// kBase guard bytes come before offset 0 to catch writes before an output. The room after kBase
// holds three matrices, enough for two touching outputs with a gap after them.
struct OutputBuffer {
    static constexpr std::size_t kBase = 64;
    // alignas(16) together with kBase 64 keeps an output at offset 0 aligned to 16 bytes.
    alignas(16) unsigned char bytes[kBase + 3 * sizeof(Zirk_Matrix44)];
    // Offsets count from kBase. An empty optional stands for a null pointer.
    std::optional<std::size_t> left, right;  // offsets of the outputs in bytes

    // For a 64-byte output: Both puts left at 0 and right at 64. RightInsideLeft puts right at 60,
    // so bytes 60 to 63 belong to both.
    OutputBuffer(Outputs outputs, std::size_t size) {
        std::memset(bytes, kSentinel, sizeof bytes);
        switch (outputs) {
        case Outputs::Given: left = 0; break;
        case Outputs::Null: break;
        case Outputs::Both: left = 0, right = size; break;
        case Outputs::RightBeforeLeft: left = size, right = 0; break;
        case Outputs::LeftOnly: left = 0; break;
        case Outputs::RightOnly: right = 0; break;
        case Outputs::Neither: break;
        case Outputs::Same: left = 0, right = 0; break;
        // size − 4 assumes an output of at least 4 bytes. These layouts are used only with the
        // pair operations.
        case Outputs::RightInsideLeft: left = 0, right = size - 4; break;
        case Outputs::LeftInsideRight: left = size - 4, right = 0; break;
        }
    }
    // Turns an offset into a pointer past the guard, or into the null pointer the null cases pass.
    void* at(const std::optional<std::size_t>& offset) { return offset ? bytes + kBase + *offset : nullptr; }
    // Checks the half-open range [from, to) of the whole buffer, guard included.
    bool untouched(std::size_t from, std::size_t to) const {
        for (std::size_t i = from; i < to; ++i)
            if (bytes[i] != kSentinel) return false;
        return true;
    }
    bool allUntouched() const { return untouched(0, sizeof bytes); }
};

// --- A headset with helpers for arranging the fake service and the configuration.

class PoseReads : public zirktest::HeadsetWithFakeService {
protected:
    // No case here is about the service's deadline: exchanges wait patiently, so that a loaded machine never
    // takes the views (a read would give 7) between a case's arrangement and its reads.
    void SetUp() override {
        HeadsetWithFakeService::SetUp();
        commandTimeout.patient();
    }

    // Waits until the streams are mapped, so that a read does not see not-connected merely because
    // mapping has not finished. A failed ASSERT returns only from this helper, so callers check
    // HasFatalFailure.
    void start(Zirk_ClientCapabilities capabilities) {
        ASSERT_EQ(headset->Initialise(capabilities), kOk);
        ASSERT_TRUE(streamsMapped());
    }

    // Registered ahead of the reads, so that a metrics read never waits on its first request.
    void startWithMetrics() {
        ASSERT_EQ(headset->Initialise(Zirk_ClientCapabilities_None), kOk);
        // Added after Initialise. The following wait then also covers the Metrics mapping.
        headset->AddRegistration(kMetrics);
        ASSERT_TRUE(streamsMapped());
    }

    // Rewrites the configuration file (keeping the fake's port) and waits until the store has read it
    // again, which it does once its copy is older than 100 ms.
    void useConfig(const std::vector<std::pair<std::string, std::string>>& values) {
        // The whole file is rewritten, so any key not in values is gone from it. The port and
        // autostart lines stay so the headset still reaches the fake.
        std::string text = "RUNTIME_IPC_PORT=" + std::to_string(fake.port()) + "\nAUTOSTART_SERVICE=FALSE\n";
        for (const auto& [key, value] : values) text += key + "=" + value + "\n";
        folder.writeConfig(text);
        ASSERT_TRUE(zirktest::eventually([&] {
            // Drops the store's copy once it is stale, so the next lookups read the rewritten
            // file. eventually retries until every key reads back as written.
            Config::instance().expireIfStale();
            for (const auto& [key, value] : values)
                if (getConfigString(key) != value) return false;
            return true;
        }));
    }

    // Entries 0 to 2 of the Position record, each with values of its own.
    void fillPositionEntries(std::array<bool, 3> tracked) {
        // Entries 0, 1 and 2 get base values 100, 200 and 300.
        fake.editRecord<SZKL_PoseRecord>(kPosition, [tracked](SZKL_PoseRecord& r) {
            for (int i = 0; i < 3; ++i) fillEntry(r.entries[i], 100.0f * static_cast<float>(i + 1), tracked[i]);
        });
    }

    // Each field gets b plus its own binary fraction, so a value taken from the wrong field or
    // entry shows. For b = 100 the orientation is {100.125, 100.25, 100.375, 100.5} and
    // standingHeight is 106.5. All of these are exact in float.
    static void fillEntry(SZKL_PoseEntry& e, float b, bool tracked) {
        // Writes the values into consecutive floats starting at `to`.
        const auto set = [](float* to, std::initializer_list<float> values) {
            for (float v : values) *to++ = v;
        };
        set(e.orientation, {b + 0.125f, b + 0.25f, b + 0.375f, b + 0.5f});
        set(e.orientation2, {b + 0.625f, b + 0.75f, b + 0.875f, b + 0.0625f});
        set(e.position, {b + 1.125f, b + 1.25f, b + 1.375f});
        set(e.velocity, {b + 2.125f, b + 2.25f, b + 2.375f});
        set(e.acceleration, {b + 3.125f, b + 3.25f, b + 3.375f});
        set(e.angularVelocity, {b + 4.125f, b + 4.25f, b + 4.375f});
        set(e.angularAcceleration, {b + 5.125f, b + 5.25f, b + 5.375f});
        e.standingHeight = b + 6.5f;
        e.tracked = tracked ? 1 : 0;
    }

    // Lets a std::function edit the Metrics record through the fake's template editRecord.
    void setMetrics(const std::function<void(SZKL_MetricsRecord&)>& edit) {
        fake.editRecord<SZKL_MetricsRecord>(kMetrics, [&edit](SZKL_MetricsRecord& r) { edit(r); });
    }

    // Counts Metrics REQUESTDATA commands among the data commands received from index `from` on.
    std::size_t metricsRequests(std::size_t from) const {
        std::size_t count = 0;
        for (const Command& command : dataCommands(from))
            if (command.op() == Command::REQUESTDATA && command.datatype() == static_cast<std::int32_t>(kMetrics))
                ++count;
        return count;
    }
};

// Compares with a record's float[3] field directly.
void expectVec3(const Zirk_Vec3& actual, const float (&expected)[3], const char* what) {
    EXPECT_FLOAT_EQ(actual.x, expected[0]) << what << ".x";
    EXPECT_FLOAT_EQ(actual.y, expected[1]) << what << ".y";
    EXPECT_FLOAT_EQ(actual.z, expected[2]) << what << ".z";
}

// The same comparison for literal values.
void expectVec3(const Zirk_Vec3& actual, float x, float y, float z, const char* what) {
    const float expected[3] = {x, y, z};
    expectVec3(actual, expected, what);
}

// Fields in x, y, z, w order; the tests compare them against orientation[0..3] of an entry.
void expectQuaternion(const Zirk_Quaternion& q, float x, float y, float z, float w) {
    EXPECT_FLOAT_EQ(q.x, x);
    EXPECT_FLOAT_EQ(q.y, y);
    EXPECT_FLOAT_EQ(q.z, z);
    EXPECT_FLOAT_EQ(q.w, w);
}

struct Offsets {
    float horizontal, floor, depth;
};
// The offsets that apply when the configuration names none. A standing height of 0.5 thus gives a
// standing y of 1.5.
constexpr Offsets kDefaultOffsets{0.0f, 1.0f, 0.0f};

// Every field of the pose from the record and its entry `index`, the standing position with `offsets`.
void expectPoseFrom(const Zirk_Pose& pose, const SZKL_PoseRecord& record, int index, Offsets offsets) {
    const SZKL_PoseEntry& e = record.entries[index];
    EXPECT_EQ(pose.id, record.id);
    EXPECT_EQ(pose.timestamp, record.timestamp);
    expectQuaternion(pose.orientation, e.orientation[0], e.orientation[1], e.orientation[2], e.orientation[3]);
    expectVec3(pose.position, e.position, "position");
    expectVec3(pose.velocity, e.velocity, "velocity");
    expectVec3(pose.acceleration, e.acceleration, "acceleration");
    expectVec3(pose.angularVelocity, e.angularVelocity, "angularVelocity");
    expectVec3(pose.angularAcceleration, e.angularAcceleration, "angularAcceleration");
    expectVec3(pose.standingPosition, e.position[0] + offsets.horizontal, e.standingHeight + offsets.floor,
               e.position[2] + offsets.depth, "standingPosition");
}

// Copies the floats in memory order, so float k is mat[k/4][k%4]. glm::value_ptr yields the same
// column-major order, which lets the two be compared float by float.
std::array<float, 16> floatsOf(const Zirk_Matrix44& m) {
    std::array<float, 16> values;
    std::memcpy(values.data(), &m.mat[0][0], sizeof m.mat);
    return values;
}

// ===================================================================================================
// Check order and result codes, per operation

enum class Situation {
    // Nothing is arranged and the headset is left uninitialised.
    NotInitialised,
    NotRegistered,  // initialised without the operation's stream
    NotMapped,      // the service refuses the stream
    RecordError,    // the service wrote an error into the record
    Ready,          // pose entries 0 and 2 tracked, 1 not
    HeadUntracked,  // pose entry 0 not tracked
};

// index is used only by the pose-by-index rows and defaults to entry 0 for the rest.
struct CheckCase {
    const char* name;
    Situation situation;
    Outputs outputs;
    EZKL_ErrorCode expected;
    int index = 0;
};

// One parameter: an operation with one of its cases.
struct CheckParam {
    const Operation* op;
    CheckCase check;
};

void PrintTo(const CheckParam& p, std::ostream* out) { *out << p.op->name << "/" << p.check.name; }

// Pairs every case with the operation, one parameter each.
std::vector<CheckParam> casesOf(const Operation& op, const std::vector<CheckCase>& cases) {
    std::vector<CheckParam> params;
    for (const CheckCase& c : cases) params.push_back(CheckParam{&op, c});
    return params;
}

class Checks : public PoseReads, public ::testing::WithParamInterface<CheckParam> {
protected:
    // Pose reads are set up with both the Orientation and the Position capability; State and
    // Metrics reads with none. In NotRegistered, Initialise(None) leaves the pose streams and
    // Metrics unregistered. HeadsetState is still registered and has to be removed explicitly.
    void arrange(Situation situation, EZKL_DataType stream) {
        const bool pose = stream == kPosition;
        const Zirk_ClientCapabilities capabilities =
            pose ? Zirk_ClientCapabilities_Orientation | Zirk_ClientCapabilities_Position
                 : Zirk_ClientCapabilities_None;
        switch (situation) {
        case Situation::NotInitialised: return;
        case Situation::NotRegistered:
            start(Zirk_ClientCapabilities_None);
            if (stream == kState) headset->RemoveRegistration(kState);
            return;
        case Situation::NotMapped:
            // Standing refusals, so that the heartbeat's syncs are refused as well.
            fake.setDefault(Command::REQUESTDATA, stream, Reply::code(1000));
            // A pose read falls back to the Orientation record, as the HalfPose cases show, so
            // both pose streams are refused.
            if (pose) fake.setDefault(Command::REQUESTDATA, kOrientation, Reply::code(1000));
            // Plain Initialise rather than start(), because start() would wait for a mapping that
            // never comes.
            ASSERT_EQ(headset->Initialise(capabilities), kOk);
            return;
        case Situation::RecordError:
        case Situation::Ready:
        case Situation::HeadUntracked:
            if (stream == kMetrics)
                startWithMetrics();
            else
                start(capabilities);
            // Entry 0 is tracked unless the head is meant to be untracked, entry 1 is never
            // tracked and entry 2 always is.
            if (pose) fillPositionEntries({situation != Situation::HeadUntracked, false, true});
            // The record error is written after the entries are filled, so the error is the only
            // reason a read can fail.
            if (situation == Situation::RecordError) fake.setRecordError(stream, kServiceError);
            return;
        }
    }
};

TEST_P(Checks, ReturnTheCodeOfTheFirstFailingCheck) {
    const Operation& op = *GetParam().op;
    const CheckCase& c = GetParam().check;
    arrange(c.situation, op.stream);
    // A failed ASSERT inside arrange returns only from arrange, so the test has to stop here
    // itself.
    if (HasFatalFailure()) return;

    OutputBuffer out(c.outputs, op.outputSize);
    EXPECT_EQ(op.call(*headset, c.index, out.at(out.left), out.at(out.right)), c.expected);

    // A failing call must leave every byte unwritten, the guard included.
    if (c.expected != kOk) {
        EXPECT_TRUE(out.allUntouched()) << "an output was written on failure";
    } else {
        // Nothing outside the given outputs is written.
        std::vector<std::pair<std::size_t, std::size_t>> outputs;
        // Collects [begin, end) for each given output. Sorting puts the gaps in address order,
        // which also covers RightBeforeLeft. For Both with 64-byte outputs, the ranges are
        // [64,128) and [128,192), so the gaps are [0,64), the empty [128,128) and [192, end).
        for (const auto& offset : {out.left, out.right})
            if (offset) outputs.emplace_back(OutputBuffer::kBase + *offset,
                                          OutputBuffer::kBase + *offset + op.outputSize);
        std::size_t from = 0;
        std::sort(outputs.begin(), outputs.end());
        for (const auto& [begin, end] : outputs) {
            EXPECT_TRUE(out.untouched(from, begin)) << "written before an output";
            from = end;
        }
        EXPECT_TRUE(out.untouched(from, sizeof out.bytes)) << "written after an output";

        // Each given output holds what it holds when both are asked for: a lone output gets its own eye.
        if (op.pair) {
            alignas(16) unsigned char left[sizeof(Zirk_Matrix44)], right[sizeof(Zirk_Matrix44)];
            // A second call with fresh buffers for both sides reads the same unchanged record, so
            // the outputs must match byte for byte.
            ASSERT_EQ(op.call(*headset, c.index, left, right), kOk);
            if (out.left) {
                EXPECT_EQ(std::memcmp(out.at(out.left), left, op.outputSize), 0) << "left output";
            }
            if (out.right) {
                EXPECT_EQ(std::memcmp(out.at(out.right), right, op.outputSize), 0) << "right output";
            }
        }
    }
    // Argument errors must be reported before a Metrics read would register the stream on demand.
    if (c.expected == kNullOutput || c.expected == kOverlap) {
        EXPECT_FALSE(headset->isRegistered(kMetrics)) << "argument checks come before the metrics registration";
    }
}

// Each case name becomes the test's suffix, so names must be unique within an instantiation and
// use only letters, digits or underscores.
std::string checkName(const ::testing::TestParamInfo<CheckParam>& info) { return info.param.check.name; }

// The readiness flags read the HeadsetState record.
const std::vector<CheckCase> kStateChecks = {
    {"NullBeforeAnythingElse", Situation::NotInitialised, Outputs::Null, kNullOutput},
    {"NotInitialised", Situation::NotInitialised, Outputs::Given, kNotInitialised},
    {"NotRegistered", Situation::NotRegistered, Outputs::Given, kNotRegistered},
    {"NotMapped", Situation::NotMapped, Outputs::Given, kNotConnected},
    {"RecordError", Situation::RecordError, Outputs::Given, kRecordError},
    {"Ready", Situation::Ready, Outputs::Given, kOk},
};
// The row order of kStateChecks is the check order: a null output first, even before Initialise,
// then initialisation, registration, mapping and the record's error.
INSTANTIATE_TEST_SUITE_P(IsMotionReady, Checks, ::testing::ValuesIn(casesOf(kIsMotionReady, kStateChecks)),
                         checkName);
INSTANTIATE_TEST_SUITE_P(IsPositionReady, Checks, ::testing::ValuesIn(casesOf(kIsPositionReady, kStateChecks)),
                         checkName);

// After the record error, the pose checks whether the head entry is tracked and returns
// ObjectNotTracked if it is not.
INSTANTIATE_TEST_SUITE_P(
    GetHmdPose, Checks,
    ::testing::ValuesIn(casesOf(
        kGetHmdPose, {
                         {"NullBeforeAnythingElse", Situation::NotInitialised, Outputs::Null, kNullOutput},
                         {"NotInitialised", Situation::NotInitialised, Outputs::Given, kNotInitialised},
                         {"NeitherPoseStreamRegistered", Situation::NotRegistered, Outputs::Given, kNotRegistered},
                         {"NotMapped", Situation::NotMapped, Outputs::Given, kNotConnected},
                         {"RecordError", Situation::RecordError, Outputs::Given, kRecordError},
                         {"HeadUntracked", Situation::HeadUntracked, Outputs::Given, kNotTracked},
                         {"Ready", Situation::Ready, Outputs::Given, kOk},
                     })),
    checkName);

// Only entries 0 to 2 exist. The index is checked after the null output but before anything else,
// and INT_MIN must be refused as well. The record error is reported before an untracked entry, and
// index 2 is a valid last entry.
INSTANTIATE_TEST_SUITE_P(
    GetPoseByIndex, Checks,
    ::testing::ValuesIn(casesOf(
        kGetPoseByIndex,
        {
            {"NullBeforeTheIndex", Situation::NotInitialised, Outputs::Null, kNullOutput, -1},
            // An index out of range is refused before anything is read: not 101, nor the record's error.
            {"IndexMinusOneUnread", Situation::NotInitialised, Outputs::Given, kNotTracked, -1},
            {"IndexThreeUnread", Situation::NotInitialised, Outputs::Given, kNotTracked, 3},
            {"IndexThreeBeforeRecordError", Situation::RecordError, Outputs::Given, kNotTracked, 3},
            {"IndexMinusOneBeforeRecordError", Situation::RecordError, Outputs::Given, kNotTracked, -1},
            {"LowestIntIndex", Situation::Ready, Outputs::Given, kNotTracked, std::numeric_limits<int>::min()},
            {"NotInitialised", Situation::NotInitialised, Outputs::Given, kNotInitialised, 1},
            {"NeitherPoseStreamRegistered", Situation::NotRegistered, Outputs::Given, kNotRegistered, 1},
            {"NotMapped", Situation::NotMapped, Outputs::Given, kNotConnected, 2},
            {"RecordErrorBeforeTracking", Situation::RecordError, Outputs::Given, kRecordError, 1},
            {"UntrackedEntry", Situation::Ready, Outputs::Given, kNotTracked, 1},
            {"UntrackedHead", Situation::HeadUntracked, Outputs::Given, kNotTracked, 0},
            {"TrackedHead", Situation::Ready, Outputs::Given, kOk, 0},
            {"TrackedLastEntry", Situation::Ready, Outputs::Given, kOk, 2},
        })),
    checkName);

// The pair operations on the Metrics record; Metrics is registered by the read itself, so an initialised
// headset without it reads as well.
const std::vector<CheckCase> kPairChecks = {
    {"SameOutputTwice", Situation::NotInitialised, Outputs::Same, kOverlap},
    {"RightInsideLeft", Situation::NotInitialised, Outputs::RightInsideLeft, kOverlap},
    {"LeftInsideRight", Situation::NotInitialised, Outputs::LeftInsideRight, kOverlap},
    {"NeitherOutput", Situation::NotInitialised, Outputs::Neither, kNullOutput},
    {"NotInitialised", Situation::NotInitialised, Outputs::Both, kNotInitialised},
    {"NotMapped", Situation::NotMapped, Outputs::Both, kNotConnected},
    {"RecordError", Situation::RecordError, Outputs::Both, kRecordError},
    {"RegisteredOnDemand", Situation::NotRegistered, Outputs::Both, kOk},
    {"TouchingOutputs", Situation::Ready, Outputs::Both, kOk},
    {"TouchingOutputsReversed", Situation::Ready, Outputs::RightBeforeLeft, kOk},
    {"LeftOnly", Situation::Ready, Outputs::LeftOnly, kOk},
    {"RightOnly", Situation::Ready, Outputs::RightOnly, kOk},
};
// Overlap is checked first, then both outputs null, then initialisation. Touching outputs in
// either order are allowed, and a single output of either eye succeeds.
INSTANTIATE_TEST_SUITE_P(GetProjectionMatricesLH, Checks,
                         ::testing::ValuesIn(casesOf(kGetProjectionMatricesLH, kPairChecks)), checkName);
INSTANTIATE_TEST_SUITE_P(GetProjectionMatricesRH, Checks,
                         ::testing::ValuesIn(casesOf(kGetProjectionMatricesRH, kPairChecks)), checkName);
INSTANTIATE_TEST_SUITE_P(GetRawProjectionValues, Checks,
                         ::testing::ValuesIn(casesOf(kGetRawProjectionValues, kPairChecks)), checkName);
INSTANTIATE_TEST_SUITE_P(GetEyeToHeadMatrices, Checks, ::testing::ValuesIn(casesOf(kGetEyeToHeadMatrices, kPairChecks)),
                         checkName);

// A single output, so there is no overlap case. Metrics is registered on demand, so an
// unregistered headset still reads.
INSTANTIATE_TEST_SUITE_P(
    GetIOD, Checks,
    ::testing::ValuesIn(casesOf(kGetIOD,
                                {
                                    {"NullBeforeAnythingElse", Situation::NotInitialised, Outputs::Null, kNullOutput},
                                    {"NotInitialised", Situation::NotInitialised, Outputs::Given, kNotInitialised},
                                    {"NotMapped", Situation::NotMapped, Outputs::Given, kNotConnected},
                                    {"RecordError", Situation::RecordError, Outputs::Given, kRecordError},
                                    {"RegisteredOnDemand", Situation::NotRegistered, Outputs::Given, kOk},
                                    {"Ready", Situation::Ready, Outputs::Given, kOk},
                                })),
    checkName);

// ===================================================================================================
// Readiness flags

TEST_F(PoseReads, MotionIsReadyWhenTheHeadsetIsConnectedAndMotionDataFlows) {
    // Capabilities None still registers HeadsetState, so both flags can be read.
    start(Zirk_ClientCapabilities_None);
    const struct {
        const char* name;
        // Motion readiness needs headsetConnected and motionReady; the position flags vary only to
        // show they play no part.
        std::uint8_t headsetConnected, motionReady, positionFlags;
        bool expected;
    } cases[] = {
        {"both", 1, 1, 1, true},
        {"position tracking does not matter", 1, 1, 0, true},
        {"no headset", 0, 1, 1, false},
        {"no motion data", 1, 0, 1, false},
        {"neither", 0, 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rewrites the fake's HeadsetState before the read.
        fake.editRecord<SZKL_HeadsetState>(kState, [&c](SZKL_HeadsetState& s) {
            s.headsetConnected = c.headsetConnected;
            s.motionReady = c.motionReady;
            s.positionTrackerConnected = s.positionCameraReady = s.positionReady = c.positionFlags;
        });
        // Starts as the opposite of the expected answer, so an output left unwritten fails the
        // check.
        bool ready = !c.expected;
        ASSERT_EQ(headset->IsMotionReady(&ready), kOk);
        EXPECT_EQ(ready, c.expected);
    }
}

// Ready only with all three flags set and serviceTime − lastPositionDataTime from 0 to 499. For
// example 1000 − 501 = 499 is ready, 1000 − 500 = 500 is not, and 1000 − 1001 = −1 is not.
TEST_F(PoseReads, PositionIsReadyWithAllThreeFlagsAndDataLessThan500Behind) {
    start(Zirk_ClientCapabilities_None);
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const struct {
        const char* name;
        std::uint8_t trackerConnected, cameraReady, positionReady;
        std::int64_t serviceTime, lastPositionDataTime;
        bool expected;
    } cases[] = {
        {"fresh data", 1, 1, 1, 1000, 1000, true},
        {"499 behind", 1, 1, 1, 1000, 501, true},
        {"500 behind", 1, 1, 1, 1000, 500, false},
        {"never any data", 1, 1, 1, 1000, 0, false},
        {"data stamped after the service's time", 1, 1, 1, 1000, 1001, false},
        {"negative clock values, 300 behind", 1, 1, 1, -100, -400, true},
        {"difference wraps to one below zero", 1, 1, 1, kMax, kMin, false},
        {"no position tracker", 0, 1, 1, 1000, 1000, false},
        {"camera not ready", 1, 0, 1, 1000, 1000, false},
        {"no position data flowing", 1, 1, 0, 1000, 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.editRecord<SZKL_HeadsetState>(kState, [&c](SZKL_HeadsetState& s) {
            s.positionTrackerConnected = c.trackerConnected;
            s.positionCameraReady = c.cameraReady;
            s.positionReady = c.positionReady;
            s.serviceTime = c.serviceTime;
            s.lastPositionDataTime = c.lastPositionDataTime;
            // Motion readiness does not enter into it.
            s.headsetConnected = s.motionReady = 0;
        });
        bool ready = !c.expected;
        ASSERT_EQ(headset->IsPositionReady(&ready), kOk);
        EXPECT_EQ(ready, c.expected);
    }
}

// ===================================================================================================
// Poses

TEST_F(PoseReads, EachPoseComesFromItsOwnEntryOfThePositionRecord) {
    start(Zirk_ClientCapabilities_Orientation | Zirk_ClientCapabilities_Position);
    fillPositionEntries({true, true, true});
    // The ids and timestamps use all 64 bits, so a narrowed copy would show.
    fake.editRecord<SZKL_PoseRecord>(kPosition, [](SZKL_PoseRecord& r) {
        r.id = 0x1122334455667788u;
        r.timestamp = 0x0102030405060708u;  // microseconds, passed on as they are
    });
    // The Orientation record says something else throughout; with Position mapped it is not read.
    fake.editRecord<SZKL_PoseRecord>(kOrientation, [](SZKL_PoseRecord& r) {
        r.id = 5;
        r.timestamp = 6;
        for (auto& e : r.entries) fillEntry(e, 7.0f, true);
    });
    // A copy of the record after every edit, used as the expected values.
    const auto record = fake.record<SZKL_PoseRecord>(kPosition);

    // Each index reads its own entry, and the head pose is entry 0.
    for (int index = 0; index < 3; ++index) {
        SCOPED_TRACE("entry " + std::to_string(index));
        Zirk_Pose pose{};
        ASSERT_EQ(headset->GetPoseByIndex(index, &pose), kOk);
        expectPoseFrom(pose, record, index, kDefaultOffsets);
    }
    Zirk_Pose head{};
    ASSERT_EQ(headset->GetHmdPose(&head), kOk);
    expectPoseFrom(head, record, 0, kDefaultOffsets);
}

TEST_F(PoseReads, TheStandingPositionAddsTheDefaultCameraOffsets) {
    // Only entry 0 is set. The other entries stay as the fake holds them, because only the head
    // pose is read.
    start(Zirk_ClientCapabilities_Orientation | Zirk_ClientCapabilities_Position);
    fake.editRecord<SZKL_PoseRecord>(kPosition, [](SZKL_PoseRecord& r) {
        SZKL_PoseEntry& head = r.entries[0];
        head.position[0] = 0.1f;
        head.position[1] = 0.2f;
        head.position[2] = 0.3f;
        head.standingHeight = 0.5f;
        head.tracked = 1;
    });
    Zirk_Pose pose{};
    ASSERT_EQ(headset->GetHmdPose(&pose), kOk);
    expectVec3(pose.position, 0.1f, 0.2f, 0.3f, "position");
    // 0.5 + floor 1 = 1.5; x and z are the position's own, since both other offsets are 0.
    expectVec3(pose.standingPosition, 0.1f, 1.5f, 0.3f, "standingPosition");
}

TEST_F(PoseReads, CameraOffsetsAreTakenFromTheConfigurationOnceByTheFirstPoseThatPassesItsChecks) {
    const auto offsets = [](const char* horizontal, const char* floor, const char* depth) {
        return std::vector<std::pair<std::string, std::string>>{
            {kHorizontalKey, horizontal}, {kFloorKey, floor}, {kDepthKey, depth}};
    };
    // Offsets of 9 would show in a pose if any of the failing reads below had taken them.
    useConfig(offsets("9", "9", "9"));
    // Poses that fail their checks do not take the offsets yet.
    Zirk_Pose pose{};
    // Fails the initialisation check.
    EXPECT_EQ(headset->GetHmdPose(&pose), kNotInitialised);
    start(Zirk_ClientCapabilities_Orientation | Zirk_ClientCapabilities_Position);
    fillPositionEntries({true, false, true});
    // Fail on an untracked entry and on an out-of-range index.
    EXPECT_EQ(headset->GetPoseByIndex(1, &pose), kNotTracked);
    EXPECT_EQ(headset->GetPoseByIndex(3, &pose), kNotTracked);

    // The first pose that passes its checks takes these. For entry 0 that gives (101.125 + 0.25,
    // 106.5 + 1.75, 101.375 − 0.5) = (101.375, 108.25, 100.875).
    useConfig(offsets("0.25", "1.75", "-0.5"));
    const auto record = fake.record<SZKL_PoseRecord>(kPosition);
    const Offsets taken{0.25f, 1.75f, -0.5f};
    ASSERT_EQ(headset->GetHmdPose(&pose), kOk);
    expectPoseFrom(pose, record, 0, taken);

    // Later changes of the file no longer matter, also not to another headset of the process.
    useConfig(offsets("2", "3", "4"));
    // Confirms the store now reads 2, so the unchanged pose below cannot come from an old copy of
    // the file.
    ASSERT_FLOAT_EQ(getConfigFloat(kHorizontalKey), 2.0f);
    ASSERT_EQ(headset->GetPoseByIndex(2, &pose), kOk);
    expectPoseFrom(pose, record, 2, taken);
    headset.reset();
    // A fresh headset in the same process still gets the offsets already taken.
    headset = std::make_unique<Zirk::ZKLHeadset>();
    start(Zirk_ClientCapabilities_Position);
    ASSERT_EQ(headset->GetPoseByIndex(2, &pose), kOk);
    expectPoseFrom(pose, record, 2, taken);
}

TEST_F(PoseReads, AnUnusableOffsetFailsThePoseAndIsReadAgainByTheNext) {
    start(Zirk_ClientCapabilities_Orientation | Zirk_ClientCapabilities_Position);
    // Only entry 0 is tracked, and only the head pose is read.
    fillPositionEntries({true, false, false});
    // The suffix the configuration store appends when it cannot convert a text to a number.
    const std::string notANumber = ": bad lexical cast: source type value could not be interpreted as target";
    // (value, why it cannot be used): a text that is no number, and numbers that are not finite, which would
    // make the standing position NaN or infinite.
    const std::pair<const char*, std::string> values[] = {
        {"abc", "unable to cast value abc" + notANumber},
        {"nan", "value nan is not a finite number"},
        {"inf", "value inf is not a finite number"},
        {"-inf", "value -inf is not a finite number"},
    };
    // The pose sits in a sentinel buffer, so a failed read that wrote anything would show.
    OutputBuffer out(Outputs::Given, sizeof(Zirk_Pose));
    auto* pose = static_cast<Zirk_Pose*>(out.at(out.left));
    // useConfig rewrites the whole file, so each round has only the one bad key and the other two
    // offsets fall back to their defaults.
    for (const char* key : {kHorizontalKey, kFloorKey, kDepthKey}) {
        for (const auto& [value, why] : values) {
            SCOPED_TRACE(std::string(key) + "=" + value);
            useConfig({{key, value}});
            const std::string problem = "error getting config value " + std::string(key) + ": " + why;
            // The head pose catches the conversion failure, logs it and returns UnknownError.
            ASSERT_EQ(headset->GetHmdPose(pose), EZKL_ErrorCode::UnknownError);
            EXPECT_TRUE(logged(LogSeverity::Error, "Unable to get hmd pose: " + problem));
            // The pose by index lets the failure through to its caller.
            EXPECT_EQ(zirktest::messageOf<std::runtime_error>([&] { headset->GetPoseByIndex(0, pose); }), problem);
            EXPECT_TRUE(out.allUntouched());
        }
    }

    // A failure caches nothing, so the next pose reads the file again. With only horizontal set,
    // the offsets are 0.5, then floor 1 and depth 0 from the defaults.
    useConfig({{kHorizontalKey, "0.5"}});
    ASSERT_EQ(headset->GetHmdPose(pose), kOk);
    expectPoseFrom(*pose, fake.record<SZKL_PoseRecord>(kPosition), 0, Offsets{0.5f, 1.0f, 0.0f});
}

// One capability set and what the head pose must then contain.
struct HalfPoseCase {
    const char* name;
    Zirk_ClientCapabilities capabilities;
    // Whether the fake refuses every Position request.
    bool refusePosition;
    std::uint64_t sourceId;  // id of the record the pose comes from
    // position must be zero.
    bool positionAtOrigin;
    // The orientation must be the identity quaternion.
    bool noRotation;
};

void PrintTo(const HalfPoseCase& c, std::ostream* out) { *out << c.name; }

class HalfPose : public PoseReads, public ::testing::WithParamInterface<HalfPoseCase> {};

TEST_P(HalfPose, LeavesOutWhatTheHeadsetDidNotAskFor) {
    const HalfPoseCase& c = GetParam();
    // Orientation gets id 1 with base 10 and Position id 2 with base 20, so the pose's id shows
    // which record it came from.
    for (auto [type, id] : {std::pair{kOrientation, 1u}, std::pair{kPosition, 2u}}) {
        fake.editRecord<SZKL_PoseRecord>(type, [id = id](SZKL_PoseRecord& r) {
            r.id = id;
            fillEntry(r.entries[0], 10.0f * static_cast<float>(id), true);
        });
    }
    if (c.refusePosition) fake.setDefault(Command::REQUESTDATA, kPosition, Reply::code(1000));
    ASSERT_EQ(headset->Initialise(c.capabilities), kOk);
    if (c.refusePosition) {
        // Position never maps, so the wait covers only the Orientation mapping.
        ASSERT_TRUE(zirktest::eventually([&] { return !headset->mappedName(kOrientation).empty(); }));
    } else {
        ASSERT_TRUE(streamsMapped());
    }

    Zirk_Pose pose{};
    ASSERT_EQ(headset->GetHmdPose(&pose), kOk);
    // The expected entry is entry 0 of the record the pose came from.
    const SZKL_PoseEntry& e = fake.record<SZKL_PoseRecord>(c.sourceId == 1 ? kOrientation : kPosition).entries[0];
    EXPECT_EQ(pose.id, c.sourceId);
    // Only x and z are zeroed. The standing y is still the standing height plus the default floor
    // 1, which with base 10 is 16.5 + 1 = 17.5.
    if (c.positionAtOrigin) {
        expectVec3(pose.position, 0.0f, 0.0f, 0.0f, "position");
        expectVec3(pose.standingPosition, 0.0f, e.standingHeight + 1.0f, 0.0f, "standingPosition");
    } else {
        expectVec3(pose.position, e.position, "position");
    }
    // The identity quaternion (0, 0, 0, 1), with w last.
    if (c.noRotation)
        expectQuaternion(pose.orientation, 0, 0, 0, 1);
    else
        expectQuaternion(pose.orientation, e.orientation[0], e.orientation[1], e.orientation[2], e.orientation[3]);
    // Velocity always comes from the source entry, whatever the capabilities.
    expectVec3(pose.velocity, e.velocity, "velocity");
}

// The third case asks for Position but has it refused, so the pose comes from the Orientation
// record with its position kept.
INSTANTIATE_TEST_SUITE_P(
    Capabilities, HalfPose,
    ::testing::Values(
        HalfPoseCase{"OrientationOnly", Zirk_ClientCapabilities_Orientation, false, 1, true, false},
        HalfPoseCase{"PositionOnly", Zirk_ClientCapabilities_Position, false, 2, false, true},
        // Position wanted but refused: the Orientation record, its position kept because Position is registered.
        HalfPoseCase{"PositionRefused", Zirk_ClientCapabilities_Orientation | Zirk_ClientCapabilities_Position, true,
                     1, false, false}),
    [](const auto& tp) { return std::string(tp.param.name); });

// ===================================================================================================
// Display metrics

const float kLeftTangents[4] = {-1.2f, 0.8f, 1.0f, -0.8f};
// Four tangents per eye in record order: left, right, top, bottom. The two eyes differ, so
// swapping the eyes would show.
const float kRightTangents[4] = {-0.9f, 1.1f, 0.7f, -1.3f};

class Metrics : public PoseReads {
protected:
    // Metrics is registered and mapped before the record is filled, so no read in these tests
    // waits on a first request.
    void SetUp() override {
        PoseReads::SetUp();
        startWithMetrics();
        // A failed ASSERT in startWithMetrics returns only from that helper.
        if (HasFatalFailure()) return;
        setMetrics([](SZKL_MetricsRecord& r) {
            std::copy(kLeftTangents, kLeftTangents + 4, r.projectionLeft);
            std::copy(kRightTangents, kRightTangents + 4, r.projectionRight);
            // Float k of the left eye-to-head matrix is 0.5 + k and of the right 100.25 + k, so
            // any reordering or eye swap shows.
            for (int k = 0; k < 16; ++k) {
                r.eyeToHeadLeft[k] = 0.5f + static_cast<float>(k);
                r.eyeToHeadRight[k] = 100.25f + static_cast<float>(k);
            }
        });
    }
};

// The tangents are passed on unchanged: the record's four values map to left, right, top and
// bottom in that order.
TEST_F(Metrics, RawProjectionValuesAreTheRecordsTangentsInOrder) {
    Zirk_ProjectionParams left{}, right{};
    ASSERT_EQ(headset->GetRawProjectionValues(&left, &right), kOk);
    EXPECT_EQ(left.left, kLeftTangents[0]);
    EXPECT_EQ(left.right, kLeftTangents[1]);
    EXPECT_EQ(left.top, kLeftTangents[2]);
    EXPECT_EQ(left.bottom, kLeftTangents[3]);
    EXPECT_EQ(right.left, kRightTangents[0]);
    EXPECT_EQ(right.right, kRightTangents[1]);
    EXPECT_EQ(right.top, kRightTangents[2]);
    EXPECT_EQ(right.bottom, kRightTangents[3]);
}

// Which projection operation to call and which handedness to rebuild for.
struct HandednessCase {
    const Operation* op;
    bool leftHanded;
};

void PrintTo(const HandednessCase& c, std::ostream* out) { *out << c.op->name; }

class Projections : public Metrics, public ::testing::WithParamInterface<HandednessCase> {};

// Each eye's matrix must equal offAxisProjection of that eye's tangents, compared float by float
// in storage order.
TEST_P(Projections, HoldTheOffAxisMatrixOfEachEyeInStorageOrder) {
    const HandednessCase& c = GetParam();
    Zirk_Matrix44 left{}, right{};
    ASSERT_EQ(c.op->call(*headset, 0, &left, &right), kOk);
    const std::pair<const Zirk_Matrix44*, const float*> eyes[] = {{&left, kLeftTangents}, {&right, kRightTangents}};
    for (const auto& [matrix, t] : eyes) {
        SCOPED_TRACE(matrix == &left ? "left eye" : "right eye");
        const glm::mat4 expected =
            offAxisProjection(FrustumTangents{t[0], t[1], t[2], t[3]}, kNear, kFar, c.leftHanded);
        const auto actual = floatsOf(*matrix);
        for (int k = 0; k < 16; ++k) EXPECT_FLOAT_EQ(actual[k], glm::value_ptr(expected)[k]) << "float " << k;
    }
    // Worked values of the left eye: row r, column c of the routine's matrix is mat[c][r] of the output.
    const float s = c.leftHanded ? 1.0f : -1.0f;
    EXPECT_FLOAT_EQ(left.mat[0][0], 1.0f);
    EXPECT_FLOAT_EQ(left.mat[2][0], 0.2f * s);
    EXPECT_FLOAT_EQ(left.mat[2][3], s);
    EXPECT_FLOAT_EQ(left.mat[3][2], -2.0f * kFar * kNear / (kFar - kNear));
    EXPECT_EQ(left.mat[3][3], 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Handedness, Projections,
                         ::testing::Values(HandednessCase{&kGetProjectionMatricesLH, true},
                                           HandednessCase{&kGetProjectionMatricesRH, false}),
                         [](const auto& tp) { return std::string(tp.param.op->name); });

// Switching handedness only negates column 2 of each matrix; every other float is equal.
TEST_F(Metrics, LeftAndRightHandedProjectionsDifferOnlyInTheHandednessEntries) {
    Zirk_Matrix44 lh[2]{}, rh[2]{};
    ASSERT_EQ(headset->GetProjectionMatricesLH(kNear, kFar, &lh[0], &lh[1]), kOk);
    ASSERT_EQ(headset->GetProjectionMatricesRH(kNear, kFar, &rh[0], &rh[1]), kOk);
    for (int eye = 0; eye < 2; ++eye) {
        SCOPED_TRACE(eye == 0 ? "left eye" : "right eye");
        const auto l = floatsOf(lh[eye]);
        const auto r = floatsOf(rh[eye]);
        // Floats 8 to 11 are mat[2][0..3]. Requiring them to be nonzero makes the negation visible
        // rather than trivially equal.
        for (int k = 0; k < 16; ++k) {
            // P(0,2), P(1,2), P(2,2) and P(3,2): column 2 of the routine's matrix.
            if (k >= 8 && k < 12) {
                EXPECT_EQ(r[k], -l[k]) << "float " << k;
                EXPECT_NE(l[k], 0.0f) << "float " << k;
            } else {
                EXPECT_EQ(r[k], l[k]) << "float " << k;
            }
        }
    }
}

// Both matrices are copied in storage order without any transpose: left float k is 0.5 + k and
// right float k is 100.25 + k.
TEST_F(Metrics, EyeToHeadMatricesAreCopiedFloatByFloat) {
    Zirk_Matrix44 left{}, right{};
    ASSERT_EQ(headset->GetEyeToHeadMatrices(&left, &right), kOk);
    const auto l = floatsOf(left);
    const auto r = floatsOf(right);
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(l[k], 0.5f + static_cast<float>(k)) << "left float " << k;
        EXPECT_EQ(r[k], 100.25f + static_cast<float>(k)) << "right float " << k;
    }
}

// Float 12 in column-major storage is the x translation. The IOD is 2 × 0.032 = 0.064 from the
// right eye alone, so the left eye's −0.05 plays no part.
TEST_F(Metrics, TheIODIsTwiceTheRightEyesXTranslation) {
    setMetrics([](SZKL_MetricsRecord& r) {
        r.eyeToHeadLeft[12] = -0.05f;
        r.eyeToHeadRight[12] = 0.032f;
        r.eyeToHeadRight[3] = 0.7f;  // where a transposed read would look
    });
    float iod = 0.0f;
    ASSERT_EQ(headset->GetIOD(&iod), kOk);
    EXPECT_FLOAT_EQ(iod, 0.064f);
}

// --- Metrics registered on demand

class MetricsOnDemand : public PoseReads, public ::testing::WithParamInterface<const Operation*> {
protected:
    // Reads into matrix-sized scratch buffers. A single-output operation gets a null right
    // pointer.
    EZKL_ErrorCode call(const Operation& op) {
        alignas(16) unsigned char left[sizeof(Zirk_Matrix44)], right[sizeof(Zirk_Matrix44)];
        return op.call(*headset, 0, left, op.pair ? right : nullptr);
    }
};

// The first read sends exactly one data command, a Metrics request. Once mapped, none of the five
// reads sends anything and the registration stays.
TEST_P(MetricsOnDemand, TheFirstReadRegistersMetricsOnceAndForGood) {
    start(Zirk_ClientCapabilities_None);
    ASSERT_FALSE(headset->isRegistered(kMetrics));
    // An index into the received commands, so only commands sent after it are counted.
    std::size_t mark = fake.received().size();
    EXPECT_EQ(call(*GetParam()), kOk);
    EXPECT_TRUE(headset->isRegistered(kMetrics));
    EXPECT_EQ(metricsRequests(mark), 1u);
    EXPECT_EQ(dataCommands(mark).size(), 1u);
    ASSERT_TRUE(streamsMapped());

    mark = fake.received().size();
    for (const Operation* op : kMetricsOperations) EXPECT_EQ(call(*op), kOk) << op->name;
    EXPECT_TRUE(dataCommands(mark).empty());
    EXPECT_TRUE(headset->isRegistered(kMetrics));
}

// Before Initialise the read fails, writes nothing, sends nothing and only warns, yet Metrics
// stays registered. Initialise then requests Metrics by itself, so a later read sends no request.
TEST_P(MetricsOnDemand, BeforeInitialiseFailsButKeepsTheRegistrationForInitialise) {
    const Operation& op = *GetParam();
    OutputBuffer out(op.pair ? Outputs::Both : Outputs::Given, op.outputSize);
    EXPECT_EQ(op.call(*headset, 0, out.at(out.left), out.at(out.right)), kNotInitialised);
    EXPECT_TRUE(out.allUntouched());
    EXPECT_TRUE(headset->isRegistered(kMetrics));
    EXPECT_TRUE(logged(LogSeverity::Warning, "Unable to add registration: EZKL_DataType::Metrics: Couldn't register "
                                             "for EZKL_DataType::Metrics data: EZKL_ErrorCode::API_InitNotCalled"));
    EXPECT_TRUE(fake.received().empty());

    ASSERT_EQ(headset->Initialise(Zirk_ClientCapabilities_None), kOk);
    EXPECT_TRUE(fake.waitFor([](const zirktest::ReceivedCommand& r) {
        return r.op() == Command::REQUESTDATA && r.command.datatype() == static_cast<std::int32_t>(kMetrics);
    }));
    ASSERT_TRUE(streamsMapped());
    EXPECT_EQ(headset->mappedName(kMetrics), fake.mappingName(kMetrics));
    const std::size_t mark = fake.received().size();
    EXPECT_EQ(call(op), kOk);
    EXPECT_EQ(metricsRequests(mark), 0u);
}

// One instantiation per Metrics read, named after the operation.
INSTANTIATE_TEST_SUITE_P(Operations, MetricsOnDemand, ::testing::ValuesIn(kMetricsOperations),
                         [](const auto& tp) { return std::string(tp.param->name); });

}  // namespace
