// The headset's gaze and eye-state operations against a fake runtime service: the order of their argument
// and data checks, the codes they give when a record cannot be had, what they make of known records, and
// the trace points around the gaze-vector reads.
//
// The trace tests load the test trace library into the process; like every test here they rely on ctest
// running each case in a process of its own.
#include "HeadsetWithFakeService.h"

#include "trace_library.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using zirktest::codeOf;
using zirktest::Command;
using zirktest::Reply;

// The Gaze stream holds the gaze record that every gaze read takes its values from; the trace
// tests edit it or give it an error to steer a read.
constexpr EZKL_DataType kGaze = EZKL_DataType::Gaze;
constexpr EZKL_DataType kState = EZKL_DataType::HeadsetState;
// The code a read gives once the headset has dropped its views, as arrange's NotMapped case shows
// after the service stops; unlessLost and tracesOf make a call again when it turns up
// unexpectedly.
constexpr std::int32_t kLost = 7;
// Written by the "service" into a record's error field; no operation makes this code itself.
constexpr std::int32_t kRecordCode = 1003;

// ---- outputs ---------------------------------------------------------------------------------------------

constexpr unsigned char kSentinel = 0xA5;

// An output filled with a byte pattern, to see whether an operation wrote to it. The value is only ever
// compared byte by byte until a successful operation has written it.
template <class T>
struct Filled {
    T value;
    // The memset goes through void* so it works for any T, including ones with constructors; every
    // byte then starts as kSentinel, so a write that changes even one byte shows in untouched.
    Filled() { std::memset(static_cast<void*>(&value), kSentinel, sizeof value); }
    T* out() { return &value; }
    // The value is copied out as raw bytes rather than read through its own type, because an
    // unwritten value is only a byte pattern and may not be a valid T.
    bool untouched() const {
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof bytes);
        for (unsigned char b : bytes)
            if (b != kSentinel) return false;
        return true;
    }
};

// OutputPair passes its whole storage here, not just the two outputs, so a write that lands in the
// slack around either output also counts as a change.
bool allSentinel(const unsigned char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        if (bytes[i] != kSentinel) return false;
    return true;
}

// Calls that pass only null outputs build this with untouched set to true, because they gave the
// operation nothing it could write.
struct Outcome {
    EZKL_ErrorCode code;
    bool untouched;  // every output given still holds the sentinel
};

using Run = Outcome (*)(Zirk::ZKLHeadset&);

// The offset is counted in bytes, not in units of T, so a pair of outputs can sit at any distance,
// even one that overlaps part of an object; a negative offset points before base.
template <class T>
T* at(void* base, std::ptrdiff_t bytes) {
    return reinterpret_cast<T*>(static_cast<unsigned char*>(base) + bytes);
}

// Two outputs of one operation `distance` bytes apart (negative: the right one first), in sentinel-filled
// storage with room around both.
template <class T>
struct OutputPair {
    // base sits at 4 * sizeof(T) bytes, so the right output fits for any distance from -4 to +3
    // times sizeof(T); for example, a distance of 3 * sizeof(T) puts it in the storage's last
    // slot.
    alignas(T) unsigned char storage[8 * sizeof(T)];
    std::ptrdiff_t distance;

    explicit OutputPair(std::ptrdiff_t d) : distance(d) { std::memset(storage, kSentinel, sizeof storage); }
    // left() always sits at this middle point, and right() sits `distance` bytes away from it.
    void* base() { return storage + 4 * sizeof(T); }
    T* left() { return at<T>(base(), 0); }
    T* right() { return at<T>(base(), distance); }
    // Values are copied out with memcpy rather than read through left()/right(), so an output
    // placed at a byte distance that is not a multiple of T's alignment can still be read.
    T leftValue() { return read(0); }
    T rightValue() { return read(distance); }
    // The check covers the whole buffer, so an operation that writes an overlapping or displaced
    // output is caught however far the write strays within the storage.
    bool untouched() const { return allSentinel(storage, sizeof storage); }

private:
    T read(std::ptrdiff_t offset) {
        T value;
        std::memcpy(&value, static_cast<unsigned char*>(base()) + offset, sizeof value);
        return value;
    }
};

// ---- known records ---------------------------------------------------------------------------------------

struct Vec3 {
    float x, y, z;
};
// Each field and eye gets a different value, so a swapped eye or a swapped origin and direction
// shows up; the tests compare these with EXPECT_EQ, so they expect the values to be copied with no
// arithmetic.
constexpr Vec3 kLeftVector{0.125f, -0.25f, 0.96f};
constexpr Vec3 kRightVector{-0.375f, 0.5f, 0.78f};
constexpr Zirk_Vec2 kLeftPoint{-0.5f, 0.25f};
constexpr Zirk_Vec2 kRightPoint{0.75f, -1.0f};
constexpr Vec3 kOrigin{0.01f, 0.02f, -0.03f};
constexpr Vec3 kDirection{0.0f, 0.6f, 0.8f};
constexpr std::uint64_t kId = 42;
constexpr std::uint64_t kTimestamp = 5;  // milliseconds; outputs give 5000 microseconds

// Writes v's three components, in x, y, z order, into a three-float array of the record.
void set(float* out, const Vec3& v) {
    out[0] = v.x;
    out[1] = v.y;
    out[2] = v.z;
}

// Gives 3, 10, 17, and so on, so a shifted or cut-short copy of the auxiliary block shows up; at i
// = 63 the sum is 444, which the uint8 cast wraps to 188.
std::uint8_t auxiliaryByte(std::size_t i) { return static_cast<std::uint8_t>(3 + 7 * i); }

// Gives every field a gaze read uses a known value: an error of 0 so reads succeed, eye flags of 0
// so no eye counts as closed, and attentionFlags 1 so the attention bit is set.
void writeKnownGaze(SZKL_GazeRecord& r) {
    set(r.left.gazeVector, kLeftVector);
    set(r.right.gazeVector, kRightVector);
    r.left.gazePoint2D[0] = kLeftPoint.x;
    r.left.gazePoint2D[1] = kLeftPoint.y;
    r.right.gazePoint2D[0] = kRightPoint.x;
    r.right.gazePoint2D[1] = kRightPoint.y;
    r.left.flags = 0;
    r.right.flags = 0;
    set(r.convergenceOrigin, kOrigin);
    set(r.convergenceDirection, kDirection);
    r.convergenceDistance = 1.5f;
    r.pupilDilation = 0.3f;
    r.attentionFlags = 1;
    r.error = 0;
    r.timestamp = kTimestamp;
    r.id = kId;
    r.pupilRadiusLeft = 2.5f;
    r.pupilRadiusRight = 3.25f;
    r.iod = 63.5f;
    r.ipd = 61.0f;
    // The auxiliary bytes follow auxiliaryByte, which is what knownAuxiliary expects to get back
    // from GetGazeAuxiliaryData.
    for (std::size_t i = 0; i < sizeof r.auxiliary; ++i) r.auxiliary[i] = auxiliaryByte(i);
}

// Eye tracking connected, on, calibrated, calibrating, with current data: every flag query is true.
void writeKnownState(SZKL_HeadsetState& s) {
    // lastEyeDataTime trails serviceTime by 100, which is less than the 500 the readiness test
    // counts as current, so with all flags set IsEyeTrackingReady would give true.
    s.error = 0;
    s.serviceTime = 1000;
    s.lastEyeDataTime = 900;
    s.eyeTrackerConnected = 1;
    s.eyeTrackingEnabled = 1;
    s.eyeTrackingCalibrated = 1;
    s.eyeTrackingCalibrating = 1;
}

// Exact float compares, since the constants are expected to reach the outputs unchanged.
void expectVector(const Zirk_Vec3& actual, const Vec3& expected) {
    EXPECT_EQ(actual.x, expected.x);
    EXPECT_EQ(actual.y, expected.y);
    EXPECT_EQ(actual.z, expected.z);
}

// ---- the fixture -----------------------------------------------------------------------------------------

// Why a record cannot be had.
enum class Situation { NotInitialised, NotRegistered, NotMapped, RecordError };
// Must list the enumerators in declaration order: OperationCase::expected is indexed by
// static_cast<std::size_t>(situation), so reordering either the enum or this array moves codes
// onto the wrong situation.
constexpr Situation kSituations[] = {Situation::NotInitialised, Situation::NotRegistered, Situation::NotMapped,
                                     Situation::RecordError};

// The names become parts of parameterised test names; "?" is reached only by a value outside the
// enumeration.
const char* nameOf(Situation s) {
    switch (s) {
    case Situation::NotInitialised: return "NotInitialised";
    case Situation::NotRegistered: return "NotRegistered";
    case Situation::NotMapped: return "NotMapped";
    case Situation::RecordError: return "RecordError";
    }
    return "?";
}

// GoogleTest finds this by argument-dependent lookup and uses it to print a Situation parameter in
// failure messages instead of its raw bytes.
void PrintTo(Situation s, std::ostream* out) { *out << nameOf(s); }

class GazeReads : public zirktest::HeadsetWithFakeService {
protected:
    // The known records are written before any test initialises the headset, so the first mapping
    // of each stream already sees them.
    void SetUp() override {
        HeadsetWithFakeService::SetUp();
        writeKnownRecords();
    }

    void writeKnownRecords() {
        fake.editRecord<SZKL_GazeRecord>(kGaze, writeKnownGaze);
        fake.editRecord<SZKL_HeadsetState>(kState, writeKnownState);
    }

    // Being a void helper, its ASSERTs only return from this function; callers such as the one
    // around arrange wrap it in ASSERT_NO_FATAL_FAILURE so that a failure here stops the test.
    void initialise(Zirk_ClientCapabilities capabilities = Zirk_ClientCapabilities_Gaze) {
        ASSERT_EQ(headset->Initialise(capabilities), EZKL_ErrorCode::None);
        ASSERT_TRUE(streamsMapped());
    }

    // Leaves the headset unable to read both the Gaze and the HeadsetState record, for the reason given.
    void arrange(Situation situation) {
        // Each branch leaves both the Gaze and HeadsetState reads failing, each for its own
        // reason; the assertions check that the arranged state holds before any operation under
        // test runs.
        switch (situation) {
        // The headset made by the fixture is left uninitialised, so every read meets the
        // initialisation check.
        case Situation::NotInitialised: return;
        case Situation::NotRegistered:
            // Orientation alone does not register Gaze; HeadsetState is then removed, and the two
            // assertions confirm that neither stream is registered.
            initialise(Zirk_ClientCapabilities_Orientation);
            headset->RemoveRegistration(kState);
            ASSERT_FALSE(headset->isRegistered(kGaze));
            ASSERT_FALSE(headset->isRegistered(kState));
            return;
        case Situation::NotMapped:
            initialise();
            // With the service stopped, the keepalive cannot be answered: it gives kLost and the
            // headset drops every view, as the two checks on mappedName confirm.
            fake.stop();
            ASSERT_EQ(codeOf(headset->sendCommand(Command::KEEPALIVE)), kLost);  // drops the views
            ASSERT_EQ(headset->mappedName(kGaze), "");
            ASSERT_EQ(headset->mappedName(kState), "");
            return;
        case Situation::RecordError:
            // The streams stay mapped and registered; only the records carry an error code, so
            // reads reach the record and give that code.
            initialise();
            fake.setRecordError(kGaze, kRecordCode);
            fake.setRecordError(kState, kRecordCode);
            return;
        }
    }

    // A heartbeat that misses its deadline on a loaded machine drops the views until the next exchange
    // maps them again; a 7 that a test does not expect is taken as that and the call made again.
    template <class Call>
    auto unlessLost(Call call) -> decltype(call()) {
        // The first call always runs; there are then at most 20 more, each made after
        // streamsMapped (whose result is ignored) has had a chance to see the views mapped again,
        // so a persistent 7 is still returned after 21 calls.
        auto result = call();
        for (int attempt = 0; attempt < 20 && codeOf(result.code) == kLost; ++attempt) {
            streamsMapped();
            result = call();
        }
        return result;
    }
    // Wraps the bare code in an Outcome so that unlessLost, which looks at .code, can be reused;
    // the untouched flag has no meaning here.
    EZKL_ErrorCode unlessLostCode(const std::function<EZKL_ErrorCode()>& call) {
        return unlessLost([&] { return Outcome{call(), true}; }).code;
    }

    // The same for operations whose result cannot tell a lost view: the call counts once it ran with every
    // registered stream mapped before and after.
    template <class Call>
    auto whileMapped(Call call) -> decltype(call()) {
        // streamsMapped() waits for the views before the call, and with a zero timeout it only
        // checks them afterwards, so a view that was dropped during the call forces another try;
        // after 21 tries the last result is taken anyway.
        for (int attempt = 0;; ++attempt) {
            const bool before = streamsMapped();
            auto result = call();
            if ((before && streamsMapped(std::chrono::milliseconds(0))) || attempt == 20) return result;
        }
    }
};

// ---- the order of the checks -----------------------------------------------------------------------------

// On a headset that was never initialised, where any record read gives 101: every check that comes before
// the read shows its own code.
struct OrderCase {
    // The name doubles as the parameterised test's name suffix, so it must be unique and hold only
    // letters, digits or underscores.
    const char* name;
    Run run;
    EZKL_ErrorCode expected;
};

void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

// The untouched result covers the whole storage of the pair, not just the two outputs.
template <class T, class Operation>
Outcome pairAt(std::ptrdiff_t distance, Operation operation) {
    OutputPair<T> outputs(distance);
    const EZKL_ErrorCode code = operation(outputs.left(), outputs.right());
    return {code, outputs.untouched()};
}

template <class T, class Operation>
Outcome single(Operation operation) {
    Filled<T> output;
    const EZKL_ErrorCode code = operation(output.out());
    return {code, output.untouched()};
}

// Taken together, the rows fix the order of the checks. For GetGazeVector, the eye value (Neither
// or Both) is checked before a null output, which comes before initialisation. For the pair reads,
// overlap comes before null. A single null in a pair is accepted and reaches the initialisation
// check.
const OrderCase kOrderCases[] = {
    {"GazeVectorNeitherWithNullOutput",
     [](Zirk::ZKLHeadset& h) { return Outcome{h.GetGazeVector(Zirk_Eye_Neither, nullptr), true}; },
     EZKL_ErrorCode::API_InvalidEnumValue},
    {"GazeVectorBothWithNullOutput",
     [](Zirk::ZKLHeadset& h) { return Outcome{h.GetGazeVector(Zirk_Eye_Both, nullptr), true}; },
     EZKL_ErrorCode::API_InvalidEnumValue},
    {"GazeVectorNeither",
     [](Zirk::ZKLHeadset& h) {
         // Neither with a real output gives the same code as with a null one, which shows that the
         // eye is checked before the output pointer.
         return single<Zirk_GazeVector>([&](auto* out) { return h.GetGazeVector(Zirk_Eye_Neither, out); });
     },
     EZKL_ErrorCode::API_InvalidEnumValue},
    {"GazeVectorBoth",
     [](Zirk::ZKLHeadset& h) {
         return single<Zirk_GazeVector>([&](auto* out) { return h.GetGazeVector(Zirk_Eye_Both, out); });
     },
     EZKL_ErrorCode::API_InvalidEnumValue},
    {"GazeVectorLeftWithNullOutput",
     [](Zirk::ZKLHeadset& h) { return Outcome{h.GetGazeVector(Zirk_Eye_Left, nullptr), true}; },
     EZKL_ErrorCode::API_NullOutPointersOnly},
    {"GazeVectorRightWithNullOutput",
     [](Zirk::ZKLHeadset& h) { return Outcome{h.GetGazeVector(Zirk_Eye_Right, nullptr), true}; },
     EZKL_ErrorCode::API_NullOutPointersOnly},
    {"GazeVectorLeft",
     [](Zirk::ZKLHeadset& h) {
         return single<Zirk_GazeVector>([&](auto* out) { return h.GetGazeVector(Zirk_Eye_Left, out); });
     },
     EZKL_ErrorCode::API_InitNotCalled},
    {"GazeVectorsSameOutput",
     [](Zirk::ZKLHeadset& h) {
         // A distance of 0 passes the same pointer twice; the overlap check rejects it before any
         // other check.
         return pairAt<Zirk_GazeVector>(0, [&](auto* l, auto* r) { return h.GetGazeVectors(l, r); });
     },
     EZKL_ErrorCode::API_OverlappingOutPointers},
    {"GazeVectorsSixteenBytesApart",
     [](Zirk::ZKLHeadset& h) {
         // Sixteen bytes apart is still inside one Zirk_GazeVector's span, which the overlap test
         // below puts at thirty-two bytes.
         return pairAt<Zirk_GazeVector>(16, [&](auto* l, auto* r) { return h.GetGazeVectors(l, r); });
     },
     EZKL_ErrorCode::API_OverlappingOutPointers},
    {"GazeVectorsNoOutput", [](Zirk::ZKLHeadset& h) { return Outcome{h.GetGazeVectors(nullptr, nullptr), true}; },
     EZKL_ErrorCode::API_NullOutPointersOnly},
    {"GazeVectorsLeftOnly",
     [](Zirk::ZKLHeadset& h) {
         // One null output in a pair is no error: the call gets as far as the initialisation check
         // and writes nothing.
         return single<Zirk_GazeVector>([&](auto* out) { return h.GetGazeVectors(out, nullptr); });
     },
     EZKL_ErrorCode::API_InitNotCalled},
    {"ConvergenceNullOutput", [](Zirk::ZKLHeadset& h) { return Outcome{h.GetGazeConvergence(nullptr), true}; },
     EZKL_ErrorCode::API_NullOutPointersOnly},
    {"Vectors2DSameOutput",
     [](Zirk::ZKLHeadset& h) {
         // The 2D outputs use the same overlap rule at their own size: 0 and 4 bytes apart both
         // overlap, while 8 bytes apart does not.
         return pairAt<Zirk_Vec2>(0, [&](auto* l, auto* r) { return h.GetGazeVectors2D(l, r); });
     },
     EZKL_ErrorCode::API_OverlappingOutPointers},
    {"Vectors2DFourBytesApart",
     [](Zirk::ZKLHeadset& h) {
         // Four bytes apart shares the second float of the left output with the first float of the
         // right one.
         return pairAt<Zirk_Vec2>(4, [&](auto* l, auto* r) { return h.GetGazeVectors2D(l, r); });
     },
     EZKL_ErrorCode::API_OverlappingOutPointers},
    {"Vectors2DNoOutput", [](Zirk::ZKLHeadset& h) { return Outcome{h.GetGazeVectors2D(nullptr, nullptr), true}; },
     EZKL_ErrorCode::API_NullOutPointersOnly},
    {"EyesClosedNullOutput", [](Zirk::ZKLHeadset& h) { return Outcome{h.CheckEyesClosed(nullptr), true}; },
     EZKL_ErrorCode::API_NullOutPointersOnly},
    {"EyesTrackedNullOutput", [](Zirk::ZKLHeadset& h) { return Outcome{h.CheckEyesTracked(nullptr), true}; },
     EZKL_ErrorCode::API_NullOutPointersOnly},
    {"EyesTracked",
     [](Zirk::ZKLHeadset& h) { return single<Zirk_Eye>([&](auto* out) { return h.CheckEyesTracked(out); }); },
     EZKL_ErrorCode::API_InitNotCalled},
    {"EnabledNullOutput", [](Zirk::ZKLHeadset& h) { return Outcome{h.IsEyeTrackingEnabled(nullptr), true}; },
     EZKL_ErrorCode::API_NullOutPointersOnly},
    {"CalibratedNullOutput", [](Zirk::ZKLHeadset& h) { return Outcome{h.IsEyeTrackingCalibrated(nullptr), true}; },
     EZKL_ErrorCode::API_NullOutPointersOnly},
    {"CalibratingNullOutput",
     [](Zirk::ZKLHeadset& h) { return Outcome{h.IsEyeTrackingCalibrating(nullptr), true}; },
     EZKL_ErrorCode::API_NullOutPointersOnly},
    {"ReadyNullOutput", [](Zirk::ZKLHeadset& h) { return Outcome{h.IsEyeTrackingReady(nullptr), true}; },
     EZKL_ErrorCode::API_NullOutPointersOnly},
    // The research read comes first; a null output only means nothing is written.
    {"ResearchGazeNullOutput", [](Zirk::ZKLHeadset& h) { return Outcome{h.GetGaze(nullptr), true}; },
     EZKL_ErrorCode::API_InitNotCalled},
};

// Uses GazeReads only for its fixture; SetUp writes the records, but no case here initialises the
// headset.
class CheckOrder : public GazeReads, public ::testing::WithParamInterface<OrderCase> {};

// All three expectations must hold: the first failing check's code, no byte of the outputs
// changed, and no command sent to the service.
TEST_P(CheckOrder, GivesTheFirstFailingChecksCodeAndWritesNothing) {
    const OrderCase& c = GetParam();
    const Outcome outcome = c.run(*headset);
    EXPECT_EQ(outcome.code, c.expected);
    EXPECT_TRUE(outcome.untouched);
    // An empty received list shows that every check in the table runs locally, before any exchange
    // with the service.
    EXPECT_TRUE(fake.received().empty()) << "no check of an uninitialised headset asks the service";
}

// The generated name is the case name, so the names in kOrderCases must stay unique.
INSTANTIATE_TEST_SUITE_P(Uninitialised, CheckOrder, ::testing::ValuesIn(kOrderCases),
                         [](const auto& tp) { return std::string(tp.param.name); });

// ---- records that cannot be had --------------------------------------------------------------------------

// kRecordCode in a row stands for the code the service wrote into the record.
struct OperationCase {
    // Rows are run against each Situation in turn.
    const char* name;
    Run run;
    std::array<std::int32_t, 4> expected;  // per Situation, in the order of kSituations
};

void PrintTo(const OperationCase& c, std::ostream* out) { *out << c.name; }

// This is the row for every operation that reads a record: the uninitialised and unregistered
// codes, then kLost once the views are dropped, then whatever code the record itself carries.
constexpr std::array<std::int32_t, 4> kRead{101, 104, kLost, kRecordCode};

// Each row's lambda wraps its outputs in Filled or OutputPair, so every failing situation can also
// check that the outputs were left alone.
const OperationCase kOperations[] = {
    {"GazeVectorLeft",
     [](Zirk::ZKLHeadset& h) {
         return single<Zirk_GazeVector>([&](auto* out) { return h.GetGazeVector(Zirk_Eye_Left, out); });
     },
     kRead},
    {"GazeVectorRight",
     [](Zirk::ZKLHeadset& h) {
         return single<Zirk_GazeVector>([&](auto* out) { return h.GetGazeVector(Zirk_Eye_Right, out); });
     },
     kRead},
    {"GazeVectors",
     [](Zirk::ZKLHeadset& h) {
         // Thirty-two bytes apart does not overlap, so a failure here must come from the record
         // and not from the overlap check.
         return pairAt<Zirk_GazeVector>(32, [&](auto* l, auto* r) { return h.GetGazeVectors(l, r); });
     },
     kRead},
    {"GazeVectorsRightOnly",
     [](Zirk::ZKLHeadset& h) {
         // Only the right output is given; the read still has to report the same code as the full
         // pair.
         return single<Zirk_GazeVector>([&](auto* out) { return h.GetGazeVectors(nullptr, out); });
     },
     kRead},
    {"Convergence",
     [](Zirk::ZKLHeadset& h) {
         return single<Zirk_GazeConvergenceData>([&](auto* out) { return h.GetGazeConvergence(out); });
     },
     kRead},
    {"Vectors2D",
     [](Zirk::ZKLHeadset& h) {
         // Eight bytes apart is the nearest non-overlapping spacing for the 2D outputs.
         return pairAt<Zirk_Vec2>(8, [&](auto* l, auto* r) { return h.GetGazeVectors2D(l, r); });
     },
     kRead},
    {"EyesClosed",
     [](Zirk::ZKLHeadset& h) { return single<Zirk_Eye>([&](auto* out) { return h.CheckEyesClosed(out); }); },
     kRead},
    // Reads nothing: only initialisation counts.
    {"EyesTracked",
     [](Zirk::ZKLHeadset& h) { return single<Zirk_Eye>([&](auto* out) { return h.CheckEyesTracked(out); }); },
     {101, 0, 0, 0}},
    {"Enabled",
     [](Zirk::ZKLHeadset& h) { return single<bool>([&](auto* out) { return h.IsEyeTrackingEnabled(out); }); },
     kRead},
    {"Calibrated",
     [](Zirk::ZKLHeadset& h) { return single<bool>([&](auto* out) { return h.IsEyeTrackingCalibrated(out); }); },
     kRead},
    // Asks the service, not the record.
    {"Calibrating",
     [](Zirk::ZKLHeadset& h) { return single<bool>([&](auto* out) { return h.IsEyeTrackingCalibrating(out); }); },
     {101, 0, kLost, 0}},
    {"Ready",
     [](Zirk::ZKLHeadset& h) { return single<bool>([&](auto* out) { return h.IsEyeTrackingReady(out); }); },
     kRead},
    {"ResearchGaze",
     [](Zirk::ZKLHeadset& h) { return single<Zirk_ResearchGaze>([&](auto* out) { return h.GetGaze(out); }); },
     kRead},
};

// Combine pairs each of the 13 operations with each of the 4 situations, giving 52 cases.
class UnreadableRecord : public GazeReads,
                         public ::testing::WithParamInterface<std::tuple<OperationCase, Situation>> {};

TEST_P(UnreadableRecord, GivesItsCodeAndLeavesTheOutputsAlone) {
    const OperationCase& c = std::get<0>(GetParam());
    const Situation situation = std::get<1>(GetParam());
    ASSERT_NO_FATAL_FAILURE(arrange(situation));
    // This indexes the row by the enumerator's value, which relies on kSituations and the expected
    // arrays sharing the enum's order.
    const std::int32_t expected = c.expected[static_cast<std::size_t>(situation)];

    // When kLost is the expected code, the call is made only once, because a retry could remap the
    // views and hide the very code under test; for the other situations a stray 7 is retried.
    const Outcome outcome = expected == kLost ? c.run(*headset) : unlessLost([&] { return c.run(*headset); });
    EXPECT_EQ(codeOf(outcome.code), expected);
    // A code of 0 means the call succeeded, as EyesTracked and Calibrating do in some situations,
    // and a successful call may write its outputs, so untouched is checked only on failure.
    if (expected != 0) {
        EXPECT_TRUE(outcome.untouched);
    }
}

// Names come out as, for example, GazeVectorLeft_NotMapped.
INSTANTIATE_TEST_SUITE_P(Operations, UnreadableRecord,
                         ::testing::Combine(::testing::ValuesIn(kOperations), ::testing::ValuesIn(kSituations)),
                         [](const auto& tp) {
                             return std::string(std::get<0>(tp.param).name) + "_" + nameOf(std::get<1>(tp.param));
                         });

// The operations without a code: false, or the default auxiliary bytes, whatever the record's flags say.
std::array<std::uint8_t, 64> defaultAuxiliary() {
    // The expected default is all zeros except for a float 1.0 at offsets 24 and 32 and the byte
    // 150 at offset 40, which is what the headset is expected to give when it has no record.
    std::array<std::uint8_t, 64> bytes{};
    const float one = 1.0f;
    // Copying the float's own bytes keeps the machine's byte order, so the result compares equal
    // to what the headset writes on the same machine.
    std::memcpy(&bytes[24], &one, sizeof one);
    std::memcpy(&bytes[32], &one, sizeof one);
    bytes[40] = 150;
    return bytes;
}

// Mirrors the auxiliary bytes that writeKnownGaze puts in the record.
std::array<std::uint8_t, 64> knownAuxiliary() {
    std::array<std::uint8_t, 64> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = auxiliaryByte(i);
    return bytes;
}

// Copies the 64 bytes of the result so they can be compared as a whole with EXPECT_EQ.
std::array<std::uint8_t, 64> bytesOf(const Zirk::GazeAuxiliaryData& data) {
    std::array<std::uint8_t, 64> bytes{};
    std::memcpy(bytes.data(), data.bytes, bytes.size());
    return bytes;
}

// The situations are run for operations whose result carries no error code, so failure can only
// show in the values they return.
class UnreadableRecordWithoutCode : public GazeReads, public ::testing::WithParamInterface<Situation> {};

// IsCalibrating and IsEyeTrackingActive give a bare bool, so every unreadable case must come out
// false.
TEST_P(UnreadableRecordWithoutCode, GivesFalseAndTheDefaultAuxiliaryBytes) {
    const Situation situation = GetParam();
    ASSERT_NO_FATAL_FAILURE(arrange(situation));
    // Reads the record here, unlike IsEyeTrackingCalibrating, which asks the service.
    EXPECT_FALSE(headset->IsCalibrating());
    EXPECT_FALSE(headset->IsEyeTrackingActive());
    // A record copied with an error of its own still gives its auxiliary bytes.
    const auto expected = situation == Situation::RecordError ? knownAuxiliary() : defaultAuxiliary();
    // Only in RecordError are the views mapped, so only there could a dropped view silently turn
    // the known bytes into defaults; whileMapped retries in that case, while the other situations
    // have no view to lose.
    const auto auxiliary = situation == Situation::RecordError
                               ? whileMapped([&] { return bytesOf(headset->GetGazeAuxiliaryData()); })
                               : bytesOf(headset->GetGazeAuxiliaryData());
    EXPECT_EQ(auxiliary, expected);
}

INSTANTIATE_TEST_SUITE_P(Situations, UnreadableRecordWithoutCode, ::testing::ValuesIn(kSituations),
                         [](const auto& tp) { return std::string(nameOf(tp.param)); });

// ---- output overlap --------------------------------------------------------------------------------------

struct Distance {
    std::ptrdiff_t bytes;  // right output minus left output
    bool overlaps;
};

// Zirk_GazeVector outputs overlap when their starts are less than thirty-two bytes apart in either
// direction: 24 and -24 overlap, while 32 and -32 do not.
TEST_F(GazeReads, GazeVectorOutputsOverlapWithinTheirThirtyTwoBytes) {
    initialise();
    const Distance distances[] = {{0, true},   {8, true},    {16, true},  {24, true},  {-16, true},
                                  {-24, true}, {32, false}, {-32, false}, {64, false}, {-96, false}};
    // SCOPED_TRACE tags any failure with its distance, since all the distances share one test
    // body.
    for (const Distance& d : distances) {
        SCOPED_TRACE("distance " + std::to_string(d.bytes));
        OutputPair<Zirk_GazeVector> outputs(d.bytes);
        // A lost view could make a non-overlapping case give 7, so the call is retried; overlap is
        // rejected before any read, so the overlapping cases never give 7.
        const EZKL_ErrorCode code =
            unlessLostCode([&] { return headset->GetGazeVectors(outputs.left(), outputs.right()); });
        if (d.overlaps) {
            EXPECT_EQ(code, EZKL_ErrorCode::API_OverlappingOutPointers);
            // A rejected pair must leave the whole storage, including the slack around it,
            // unchanged.
            EXPECT_TRUE(outputs.untouched());
            continue;
        }
        ASSERT_EQ(code, EZKL_ErrorCode::None);
        expectVector(outputs.leftValue().vector, kLeftVector);
        expectVector(outputs.rightValue().vector, kRightVector);
    }
}

// The same check as above, for Zirk_Vec2 outputs, whose span is eight bytes: 4 and -4 overlap,
// while 8, -8 and 24 do not.
TEST_F(GazeReads, GazePointOutputsOverlapWithinTheirEightBytes) {
    initialise();
    // 24 puts the right output at the last slot of the storage.
    const Distance distances[] = {{0, true}, {4, true}, {-4, true}, {8, false}, {-8, false}, {24, false}};
    for (const Distance& d : distances) {
        SCOPED_TRACE("distance " + std::to_string(d.bytes));
        OutputPair<Zirk_Vec2> outputs(d.bytes);
        const EZKL_ErrorCode code =
            unlessLostCode([&] { return headset->GetGazeVectors2D(outputs.left(), outputs.right()); });
        if (d.overlaps) {
            EXPECT_EQ(code, EZKL_ErrorCode::API_OverlappingOutPointers);
            EXPECT_TRUE(outputs.untouched());
            continue;
        }
        ASSERT_EQ(code, EZKL_ErrorCode::None);
        EXPECT_EQ(outputs.leftValue().x, kLeftPoint.x);
        EXPECT_EQ(outputs.leftValue().y, kLeftPoint.y);
        EXPECT_EQ(outputs.rightValue().x, kRightPoint.x);
        EXPECT_EQ(outputs.rightValue().y, kRightPoint.y);
    }
}

// ---- gaze values -----------------------------------------------------------------------------------------

TEST_F(GazeReads, GazeVectorTakesTheRightBlockForRightAndTheLeftForAnyOtherEye) {
    // Zirk_Eye is an integer type, so 4 and -1 can be passed; unlike Neither and Both, which give
    // API_InvalidEnumValue, these values fall through to the left eye's block.
    initialise();
    const struct {
        Zirk_Eye eye;
        Vec3 expected;
    } cases[] = {{Zirk_Eye_Left, kLeftVector}, {Zirk_Eye_Right, kRightVector}, {4, kLeftVector}, {-1, kLeftVector}};
    for (const auto& c : cases) {
        SCOPED_TRACE("eye " + std::to_string(c.eye));
        Zirk_GazeVector gaze{};
        ASSERT_EQ(unlessLostCode([&] { return headset->GetGazeVector(c.eye, &gaze); }), EZKL_ErrorCode::None);
        EXPECT_EQ(gaze.id, kId);
        // kTimestamp is 5 milliseconds, which the read is expected to give as 5 * 1000 = 5000
        // microseconds.
        EXPECT_EQ(gaze.timestamp, 5000u);
        expectVector(gaze.vector, c.expected);
    }
}

// A missing output must be left untouched, while a given one gets its own eye's values.
TEST_F(GazeReads, GazeVectorsFillTheOutputsThatAreGiven) {
    initialise();
    const struct {
        const char* name;
        bool left, right;
    } cases[] = {{"both", true, true}, {"left only", true, false}, {"right only", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sentinel fill lets the branch that passes nullptr for one side check that side's
        // output was not written.
        Filled<Zirk_GazeVector> left, right;
        ASSERT_EQ(unlessLostCode([&] {
                      return headset->GetGazeVectors(c.left ? left.out() : nullptr, c.right ? right.out() : nullptr);
                  }),
                  EZKL_ErrorCode::None);
        if (c.left) {
            EXPECT_EQ(left.value.id, kId);
            EXPECT_EQ(left.value.timestamp, 5000u);
            expectVector(left.value.vector, kLeftVector);
        } else {
            EXPECT_TRUE(left.untouched());
        }
        if (c.right) {
            EXPECT_EQ(right.value.id, kId);
            EXPECT_EQ(right.value.timestamp, 5000u);
            expectVector(right.value.vector, kRightVector);
        } else {
            EXPECT_TRUE(right.untouched());
        }
    }
}

// The same check as for the vectors, for the 2D gaze points.
TEST_F(GazeReads, GazePointsFillTheOutputsThatAreGiven) {
    initialise();
    const struct {
        const char* name;
        bool left, right;
    } cases[] = {{"both", true, true}, {"left only", true, false}, {"right only", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Filled<Zirk_Vec2> left, right;
        ASSERT_EQ(unlessLostCode([&] {
                      return headset->GetGazeVectors2D(c.left ? left.out() : nullptr, c.right ? right.out() : nullptr);
                  }),
                  EZKL_ErrorCode::None);
        if (c.left) {
            EXPECT_EQ(left.value.x, kLeftPoint.x);
            EXPECT_EQ(left.value.y, kLeftPoint.y);
        } else {
            EXPECT_TRUE(left.untouched());
        }
        if (c.right) {
            EXPECT_EQ(right.value.x, kRightPoint.x);
            EXPECT_EQ(right.value.y, kRightPoint.y);
        } else {
            EXPECT_TRUE(right.untouched());
        }
    }
}

// Every read that carries a timestamp multiplies the record's milliseconds by 1000.
TEST_F(GazeReads, EveryGazeTimestampIsTheRecordsMillisecondsTimesAThousand) {
    initialise();
    const struct {
        std::uint64_t milliseconds, microseconds;
    } cases[] = {{5, 5000}, {0, 0}, {1'700'000'000'123ull, 1'700'000'000'123'000ull}};
    for (const auto& c : cases) {
        SCOPED_TRACE("timestamp " + std::to_string(c.milliseconds));
        // Each case rewrites only the timestamp; the other fields keep the values written in
        // SetUp.
        fake.editRecord<SZKL_GazeRecord>(kGaze, [&](SZKL_GazeRecord& r) { r.timestamp = c.milliseconds; });
        Zirk_GazeVector vector{}, left{}, right{};
        Zirk_GazeConvergenceData convergence{};
        Zirk_ResearchGaze research{};
        ASSERT_EQ(unlessLostCode([&] { return headset->GetGazeVector(Zirk_Eye_Right, &vector); }),
                  EZKL_ErrorCode::None);
        ASSERT_EQ(unlessLostCode([&] { return headset->GetGazeVectors(&left, &right); }), EZKL_ErrorCode::None);
        ASSERT_EQ(unlessLostCode([&] { return headset->GetGazeConvergence(&convergence); }), EZKL_ErrorCode::None);
        ASSERT_EQ(unlessLostCode([&] { return headset->GetGaze(&research); }), EZKL_ErrorCode::None);
        EXPECT_EQ(vector.timestamp, c.microseconds);
        EXPECT_EQ(left.timestamp, c.microseconds);
        EXPECT_EQ(right.timestamp, c.microseconds);
        EXPECT_EQ(convergence.timestamp, c.microseconds);
        EXPECT_EQ(research.timestamp, c.microseconds);
    }
}

// Only bit 0 of attentionFlags sets attention: 0xFE has every other bit set and still gives false,
// and 0xFF gives true.
TEST_F(GazeReads, ConvergenceCarriesTheRayDistanceDilationAndAttentionBit) {
    initialise();
    const struct {
        std::uint8_t attentionFlags;
        bool attention;
    } cases[] = {{0x01, true}, {0x00, false}, {0xFE, false}, {0xFF, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("attention flags " + std::to_string(c.attentionFlags));
        fake.editRecord<SZKL_GazeRecord>(kGaze, [&](SZKL_GazeRecord& r) { r.attentionFlags = c.attentionFlags; });
        Zirk_GazeConvergenceData data{};
        // The output starts at the opposite of the expected value, so a call that left attention
        // alone would fail the final check.
        data.attention = !c.attention;
        ASSERT_EQ(unlessLostCode([&] { return headset->GetGazeConvergence(&data); }), EZKL_ErrorCode::None);
        EXPECT_EQ(data.id, kId);
        EXPECT_EQ(data.timestamp, 5000u);
        expectVector(data.ray.origin, kOrigin);
        expectVector(data.ray.direction, kDirection);
        EXPECT_EQ(data.distance, 1.5f);
        EXPECT_EQ(data.pupilDilation, 0.3f);
        EXPECT_EQ(data.attention, c.attention);
    }
}

// An eye counts as closed when bit 5 (0x20) of its flags is set, whatever the other bits say: 0xDF
// has every bit but bit 5 and gives Neither; 0x21 with 0x10 gives Left.
TEST_F(GazeReads, ClosedEyesAreThoseWithBitFiveSet) {
    initialise();
    const struct {
        std::uint8_t left, right;
        Zirk_Eye closed;
    } cases[] = {{0x00, 0x00, Zirk_Eye_Neither}, {0x20, 0x00, Zirk_Eye_Left},    {0x00, 0x20, Zirk_Eye_Right},
                 {0x20, 0x20, Zirk_Eye_Both},    {0xDF, 0xDF, Zirk_Eye_Neither}, {0xFF, 0x20, Zirk_Eye_Both},
                 {0x21, 0x10, Zirk_Eye_Left},    {0x40, 0xFF, Zirk_Eye_Right}};
    for (const auto& c : cases) {
        SCOPED_TRACE("flags " + std::to_string(c.left) + ", " + std::to_string(c.right));
        fake.editRecord<SZKL_GazeRecord>(kGaze, [&](SZKL_GazeRecord& r) {
            r.left.flags = c.left;
            r.right.flags = c.right;
        });
        // -1 matches none of the expected results, so an output that was never written cannot
        // pass.
        Zirk_Eye closed = -1;
        ASSERT_EQ(unlessLostCode([&] { return headset->CheckEyesClosed(&closed); }), EZKL_ErrorCode::None);
        EXPECT_EQ(closed, c.closed);
    }
}

// With no streams and an error on the state record, the call still succeeds and gives Both,
// because it reads nothing once the headset is initialised.
TEST_F(GazeReads, BothEyesCountAsTrackedWithoutAnyStream) {
    initialise(Zirk_ClientCapabilities_None);
    // The error is put on the state record to show that the result does not depend on it.
    fake.setRecordError(kState, kRecordCode);
    Zirk_Eye tracked = Zirk_Eye_Neither;
    EXPECT_EQ(headset->CheckEyesTracked(&tracked), EZKL_ErrorCode::None);
    EXPECT_EQ(tracked, Zirk_Eye_Both);
}

// The record's radii and distances are divided by 1000: 2.5 becomes 0.0025 and 63.5 becomes
// 0.0635; EXPECT_FLOAT_EQ allows for the rounding of the division.
TEST_F(GazeReads, ResearchGazeGivesMetresAndANullOutputIsNoError) {
    initialise();
    Zirk_ResearchGaze gaze{};
    ASSERT_EQ(unlessLostCode([&] { return headset->GetGaze(&gaze); }), EZKL_ErrorCode::None);
    EXPECT_EQ(gaze.id, kId);
    EXPECT_EQ(gaze.timestamp, 5000u);
    EXPECT_FLOAT_EQ(gaze.pupilRadiusL, 0.0025f);
    EXPECT_FLOAT_EQ(gaze.pupilRadiusR, 0.00325f);
    EXPECT_FLOAT_EQ(gaze.iod, 0.0635f);
    EXPECT_FLOAT_EQ(gaze.ipd, 0.061f);
    // Unlike every other read here, a null output is accepted, and the call gives None.
    EXPECT_EQ(unlessLostCode([&] { return headset->GetGaze(nullptr); }), EZKL_ErrorCode::None);
}

// whileMapped is used because GetGazeAuxiliaryData has no code to report a dropped view, which
// would only show up as the default bytes.
TEST_F(GazeReads, AuxiliaryDataIsTheRecordsSixtyFourBytes) {
    initialise();
    EXPECT_EQ(whileMapped([&] { return bytesOf(headset->GetGazeAuxiliaryData()); }), knownAuxiliary());
    // The second pass checks that the bytes are copied again on each call, not kept from the first
    // read.
    fake.editRecord<SZKL_GazeRecord>(kGaze, [](SZKL_GazeRecord& r) { std::memset(r.auxiliary, 0xFF, 64); });
    std::array<std::uint8_t, 64> ones;
    ones.fill(0xFF);
    EXPECT_EQ(whileMapped([&] { return bytesOf(headset->GetGazeAuxiliaryData()); }), ones);
}

// ---- eye-tracking state ----------------------------------------------------------------------------------

struct StateFlags {
    // The four flags are whole bytes, not booleans, so the tests can check how values other than 0
    // and 1 are combined.
    std::uint8_t connected, enabled, calibrated, calibrating;
    std::int64_t serviceTime, lastEyeDataTime;
};

// Rewrites only these six fields of the state record; its error field keeps the value from
// writeKnownState.
void writeState(zirktest::FakeRuntimeService& fake, const StateFlags& f) {
    fake.editRecord<SZKL_HeadsetState>(kState, [&](SZKL_HeadsetState& s) {
        s.eyeTrackerConnected = f.connected;
        s.eyeTrackingEnabled = f.enabled;
        s.eyeTrackingCalibrated = f.calibrated;
        s.eyeTrackingCalibrating = f.calibrating;
        s.serviceTime = f.serviceTime;
        s.lastEyeDataTime = f.lastEyeDataTime;
    });
}

// std::to_string promotes the uint8_t fields to int, so the trace shows numbers rather than raw
// characters.
std::string describe(const StateFlags& f) {
    return "connected " + std::to_string(f.connected) + " enabled " + std::to_string(f.enabled) + " calibrated " +
           std::to_string(f.calibrated) + " calibrating " + std::to_string(f.calibrating) + " serviceTime " +
           std::to_string(f.serviceTime) + " lastEyeDataTime " + std::to_string(f.lastEyeDataTime);
}

// No capabilities are given, so only the state record is used, and the gaze stream plays no part.
TEST_F(GazeReads, EyeTrackingFlagsComeFromTheStateRecord) {
    initialise(Zirk_ClientCapabilities_None);
    const struct {
        StateFlags state;
        bool enabled, calibrated, calibrating, active;
    } cases[] = {
        {{1, 1, 1, 1, 1000, 900}, true, true, true, true},
        {{0, 0, 0, 0, 1000, 900}, false, false, false, false},
        {{1, 0, 0, 0, 1000, 900}, false, false, false, false},
        {{0, 1, 0, 0, 1000, 900}, false, false, false, false},
        {{1, 1, 0, 0, 1000, 900}, true, false, false, true},
        {{0, 0, 1, 0, 1000, 900}, false, true, false, false},
        {{0, 0, 0, 1, 1000, 900}, false, false, true, false},
        // Enabled combines the two bytes bit by bit.
        {{1, 2, 0, 0, 1000, 900}, false, false, false, true},
        {{3, 1, 0, 0, 1000, 900}, true, false, false, true},
    };
    // For example, connected 1 with enabled 2 gives 1 & 2 = 0, so the enabled flag is false, yet
    // active is true, since both bytes are non-zero; connected 3 with enabled 1 gives 3 & 1 = 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.state));
        writeState(fake, c.state);
        Filled<bool> enabled, calibrated;
        ASSERT_EQ(unlessLostCode([&] { return headset->IsEyeTrackingEnabled(enabled.out()); }), EZKL_ErrorCode::None);
        ASSERT_EQ(unlessLostCode([&] { return headset->IsEyeTrackingCalibrated(calibrated.out()); }),
                  EZKL_ErrorCode::None);
        EXPECT_EQ(enabled.value, c.enabled);
        EXPECT_EQ(calibrated.value, c.calibrated);
        // IsCalibrating reads the record's calibrating byte, which is why the row with only that
        // byte set gives true here.
        EXPECT_EQ(whileMapped([&] { return headset->IsCalibrating(); }), c.calibrating);
        EXPECT_EQ(whileMapped([&] { return headset->IsEyeTrackingActive(); }), c.active);
    }
}

// Ready needs connected, enabled and calibrated all set, and serviceTime minus lastEyeDataTime
// from 0 up to 499; the calibrating byte plays no part.
TEST_F(GazeReads, EyeTrackingIsReadyWithAllThreeFlagsAndDataLessThan500Old) {
    initialise(Zirk_ClientCapabilities_None);
    const struct {
        StateFlags state;
        bool ready;
    } cases[] = {
        {{1, 1, 1, 0, 1000, 501}, true},
        {{1, 1, 1, 0, 1000, 500}, false},
        {{1, 1, 1, 0, 1000, 1000}, true},
        {{1, 1, 1, 0, 1000, 1001}, false},  // later than the service's own time
        {{1, 1, 1, 0, 1000, -1000}, false},
        {{0, 1, 1, 1, 1000, 900}, false},
        {{1, 0, 1, 1, 1000, 900}, false},
        {{1, 1, 0, 1, 1000, 900}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.state));
        writeState(fake, c.state);
        Filled<bool> ready;
        ASSERT_EQ(unlessLostCode([&] { return headset->IsEyeTrackingReady(ready.out()); }), EZKL_ErrorCode::None);
        EXPECT_EQ(ready.value, c.ready);
    }
}

// Each case sets the record's byte to the opposite of the service's answer, so a result that came
// from the record would fail.
TEST_F(GazeReads, CalibratingIsAskedOfTheServiceNotTheRecord) {
    initialise(Zirk_ClientCapabilities_None);
    const struct {
        const char* name;
        Reply reply;
        std::uint8_t recordSays;
        std::int32_t code;
        bool calibrating;
    } cases[] = {
        {"service says yes", Reply::ok().boolData(true), 0, 0, true},
        {"service says no", Reply::ok().boolData(false), 1, 0, false},
        {"no answer in the reply", Reply::ok().without("boolData"), 1, 1005, false},
        {"service error code", Reply::code(1000), 1, 1000, false},
        {"service error alone", Reply::error(), 1, 3000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // setDefault makes the fake answer every later QUERYFULLCALIBRATION with this reply,
        // including the extra queries made by retries.
        fake.setDefault(Command::QUERYFULLCALIBRATION, c.reply);
        fake.editRecord<SZKL_HeadsetState>(kState,
                                           [&](SZKL_HeadsetState& s) { s.eyeTrackingCalibrating = c.recordSays; });
        // The count taken before the call shows that this call asked the service itself.
        const std::size_t asked = fake.received(Command::QUERYFULLCALIBRATION).size();
        Filled<bool> calibrating;
        EXPECT_EQ(codeOf(unlessLostCode([&] { return headset->IsEyeTrackingCalibrating(calibrating.out()); })), c.code);
        if (c.code == 0) {
            EXPECT_EQ(calibrating.value, c.calibrating);
        } else {
            EXPECT_TRUE(calibrating.untouched());
        }
        // EXPECT_GT rather than an exact count, because unlessLostCode may have made the call more
        // than once.
        EXPECT_GT(fake.received(Command::QUERYFULLCALIBRATION).size(), asked);
    }
    const std::size_t asked = fake.received(Command::QUERYFULLCALIBRATION).size();
    // The null check comes before the query, so no command goes out.
    EXPECT_EQ(headset->IsEyeTrackingCalibrating(nullptr), EZKL_ErrorCode::API_NullOutPointersOnly);
    EXPECT_EQ(fake.received(Command::QUERYFULLCALIBRATION).size(), asked) << "a null output asks nothing";
}

// ---- trace points ----------------------------------------------------------------------------------------

constexpr const char* kTraceLibrary = ZIRK_TEST_TRACE_LIBRARY;

// Runs on the caller's thread inside every trace function of the library; tests set it and clear it.
std::function<void(const std::string&)> onTrace;
// Called by the library with each trace point's name; it forwards to onTrace only while a test has
// set it.
void traceHook(const char* name) {
    if (onTrace) onTrace(name);
}

// Gets the trace library's record of trace calls and returns their names, oldest first.
std::vector<std::string> tracedCalls() {
    const auto calls = traceLibraryExport<TraceLibraryCallsFunction>(kTraceLibrary, "traceLibraryCalls");
    // The placeholder name makes later comparisons fail with a readable message instead of a
    // crash.
    if (calls == nullptr) return {"(trace library not loaded)"};
    // The first call, given no buffer, reports how many calls there are; 64 extra slots leave room
    // for calls made before the second call.
    std::vector<TraceLibraryCall> record(calls(nullptr, 0) + 64);
    // The count returned is capped at the buffer size, so a longer record keeps only what fits.
    record.resize(std::min(calls(record.data(), record.size()), record.size()));
    std::vector<std::string> names;
    for (const auto& c : record) names.emplace_back(c.name);
    return names;
}

class TracedGaze : public GazeReads {
protected:
    // The configuration is read for the first time by the headset or the first trace point; it must name
    // the library by then.
    void SetUp() override {
        // The configuration points the headset at the fake service's port and names the trace
        // library to load.
        folder.writeConfig("RUNTIME_IPC_PORT=" + std::to_string(fake.port()) +
                           "\nAUTOSTART_SERVICE=FALSE\nALLOW_TRACE_LOGGING=TRUE\nTRACE_DLL_PATH=" + kTraceLibrary +
                           "\n");
        zmqContext();
        // The headset is created only now, after the configuration file exists.
        headset = std::make_unique<Zirk::ZKLHeadset>();
        writeKnownRecords();
        // The base SetUp is not run here; this line gives the headset the same known records and
        // an initialised Gaze stream.
        ASSERT_NO_FATAL_FAILURE(initialise());
        // The hook can only be set after Initialise, since that call loads the library; a null
        // export means the library was never loaded.
        const auto setHook = traceLibraryExport<TraceLibrarySetHookFunction>(kTraceLibrary, "traceLibrarySetHook");
        ASSERT_NE(setHook, nullptr) << "Initialise did not load the trace library";
        setHook(traceHook);
    }
    // The hook and onTrace are cleared so that nothing calls back into lambdas that captured a
    // finished test's locals.
    void TearDown() override {
        if (const auto setHook = traceLibraryExport<TraceLibrarySetHookFunction>(kTraceLibrary, "traceLibrarySetHook"))
            setHook(nullptr);
        onTrace = nullptr;
    }

    // The trace calls of the last attempt of `call`, which is made again when a lost view gave 7.
    std::vector<std::string> tracesOf(const std::function<EZKL_ErrorCode()>& call, EZKL_ErrorCode* code = nullptr) {
        // traces is replaced on each attempt, so a retried call leaves only the trace calls of its
        // final run.
        std::vector<std::string> traces;
        const EZKL_ErrorCode result = unlessLostCode([&] {
            // The mark is taken inside each attempt, so calls made by earlier attempts are left
            // out.
            const std::size_t mark = tracedCalls().size();
            const EZKL_ErrorCode attempt = call();
            const auto all = tracedCalls();
            // This relies on the library's record only growing, so the calls past the mark belong
            // to this attempt.
            traces.assign(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
            return attempt;
        });
        if (code != nullptr) *code = result;
        return traces;
    }
};

using Traces = std::vector<std::string>;
// These two trace point names bracket each single-eye gaze vector read.
const std::string kStart = "logGetGazeVector";
const std::string kEnd = "logGetGazeVector_End";

TEST_F(TracedGaze, GazeVectorReadsEndTheirTraceOnlyAfterASuccessfulRead) {
    EZKL_ErrorCode code{};

    // The end point comes after the read and before the output is written.
    Filled<Zirk_GazeVector> gaze;
    // Set at the end trace point, so it records whether the output was still unwritten at that
    // moment.
    bool untouchedAtEnd = false;
    onTrace = [&](const std::string& name) {
        if (name == kEnd) untouchedAtEnd = gaze.untouched();
    };
    EXPECT_EQ(tracesOf([&] { return headset->GetGazeVector(Zirk_Eye_Left, gaze.out()); }, &code),
              (Traces{kStart, kEnd}));
    EXPECT_EQ(code, EZKL_ErrorCode::None);
    EXPECT_TRUE(untouchedAtEnd);
    EXPECT_FALSE(gaze.untouched());
    onTrace = nullptr;

    // Both is rejected after the start point but before any read, so no end point follows.
    EXPECT_EQ(tracesOf([&] { return headset->GetGazeVector(Zirk_Eye_Both, gaze.out()); }, &code), Traces{kStart});
    EXPECT_EQ(code, EZKL_ErrorCode::API_InvalidEnumValue);
    EXPECT_EQ(tracesOf([&] { return headset->GetGazeVector(Zirk_Eye_Right, nullptr); }, &code), Traces{kStart});
    EXPECT_EQ(code, EZKL_ErrorCode::API_NullOutPointersOnly);

    // Each eye's read of the pair is traced as a single one.
    Zirk_GazeVector left{}, right{};
    // A pair read makes two single-eye reads, each bracketed by its own start and end.
    EXPECT_EQ(tracesOf([&] { return headset->GetGazeVectors(&left, &right); }, &code),
              (Traces{kStart, kEnd, kStart, kEnd}));
    EXPECT_EQ(code, EZKL_ErrorCode::None);
    EXPECT_EQ(tracesOf([&] { return headset->GetGazeVectors(nullptr, &right); }, &code), (Traces{kStart, kEnd}));
    EXPECT_EQ(code, EZKL_ErrorCode::None);
    // An overlap is rejected before either eye's read starts, so no trace point is reached at all.
    EXPECT_EQ(tracesOf([&] { return headset->GetGazeVectors(&left, &left); }, &code), Traces{});
    EXPECT_EQ(code, EZKL_ErrorCode::API_OverlappingOutPointers);

    fake.setRecordError(kGaze, kRecordCode);
    // A record error fails the read between the start and end points, so only the start is traced;
    // in a pair read the left read fails first, so the right one never starts.
    EXPECT_EQ(tracesOf([&] { return headset->GetGazeVector(Zirk_Eye_Left, gaze.out()); }, &code), Traces{kStart});
    EXPECT_EQ(codeOf(code), kRecordCode);
    EXPECT_EQ(tracesOf([&] { return headset->GetGazeVectors(&left, &right); }, &code), Traces{kStart});
    EXPECT_EQ(codeOf(code), kRecordCode);
}

TEST_F(TracedGaze, GazeVectorsReadOncePerEyeAndWriteNothingWhenTheSecondReadFails) {
    // The hook changes the record between the two reads, as a service writing a new frame would.
    int reads = 0;
    std::function<void()> betweenReads;
    onTrace = [&](const std::string& name) {
        // The second start point comes just before the right eye's read, so betweenReads runs
        // after the left read and before the right one.
        if (name == kStart && ++reads == 2) betweenReads();
    };

    // The right eye's read then sees id kId + 1 while the left has already taken kId.
    betweenReads = [&] { fake.editRecord<SZKL_GazeRecord>(kGaze, [](SZKL_GazeRecord& r) { r.id = kId + 1; }); };
    Zirk_GazeVector left{}, right{};
    EXPECT_EQ(tracesOf([&] {
                  // Both resets are done inside the call, so a retry after a lost view starts from
                  // the same record and the same count.
                  reads = 0;
                  fake.editRecord<SZKL_GazeRecord>(kGaze, [](SZKL_GazeRecord& r) { r.id = kId; });
                  return headset->GetGazeVectors(&left, &right);
              }),
              (Traces{kStart, kEnd, kStart, kEnd}));
    EXPECT_EQ(left.id, kId);
    // Different ids for the two eyes show that the record was read once per eye, not once for
    // both.
    EXPECT_EQ(right.id, kId + 1);

    // The error appears between the reads, so the left read succeeds and the right one fails.
    betweenReads = [&] { fake.setRecordError(kGaze, kRecordCode); };
    OutputPair<Zirk_GazeVector> outputs(32);
    EZKL_ErrorCode code{};
    EXPECT_EQ(tracesOf(
                  [&] {
                      reads = 0;
                      // The error is cleared at the start of each attempt, so the left read can
                      // succeed on every try.
                      fake.setRecordError(kGaze, 0);
                      return headset->GetGazeVectors(outputs.left(), outputs.right());
                  },
                  &code),
              (Traces{kStart, kEnd, kStart}));
    EXPECT_EQ(codeOf(code), kRecordCode);
    // Although the left read succeeded and was traced to its end, no output may be written once
    // the right read fails.
    EXPECT_TRUE(outputs.untouched()) << "the left output was written although the right read failed";
}

}  // namespace
