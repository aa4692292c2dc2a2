// The headset's C interface against a fake runtime service: the refusal of every handle the interface did not
// issue, the checks the C layer makes itself, exceptions turned into codes, the registries of live handles,
// each function reaching its own operation, a whole session, and calls from many threads at once.
#include "api/IZKLHeadset.h"
#include "api/ZirkApi.h"
#include "headset/DataRecords.h"
#include "headset/ZKLHeadset.h"

#include "RuntimeCommon/ZmqSocket.h"
#include "DeclaredFunctions.h"
#include "RefusalLog.h"
#include "HeadsetsAgainstFakeService.h"
#include "doubles/FakeRuntimeService.h"
#include "support/CommandTimeoutSet.h"
#include "support/Expect.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using zirktest::expectRefusalLogged;
using zirktest::neverIssued;

using Command = Zirk::ServiceCommand;
using zirktest::Reply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every client capability at once. RefusedHandles, the session test, the thread test and
// ForwardingTest make their headsets with it, so a call that did reach one would find its client
// streams registered and could send for any of them.
constexpr Zirk_ClientCapabilities kAllStreams =
    Zirk_ClientCapabilities_Gaze | Zirk_ClientCapabilities_Orientation | Zirk_ClientCapabilities_Position;
// Both research images. Registering or requesting with it covers both getImage types, StereoEye
// and Position.
constexpr Zirk_ResearchCapabilities kBothImages =
    Zirk_ResearchCapabilities_EyeImage | Zirk_ResearchCapabilities_PositionImage;

// The seven record types streamsMapped walks. A type counts only when the headset registered it,
// so one list serves headsets made with any capabilities.
constexpr EZKL_DataType kRecordTypes[] = {
    EZKL_DataType::HeadsetState, EZKL_DataType::Orientation,   EZKL_DataType::Position, EZKL_DataType::Gaze,
    EZKL_DataType::EyeImage,     EZKL_DataType::PositionImage, EZKL_DataType::Metrics};

// The streams of a headset made with kAllStreams, and every stream there is.
const std::set<int> kClientStreams = {0, 1, 2, 3};
// Passed as `held` when image or metrics streams are registered as well. commandsSince then drops
// a REQUESTDATA for any of the values 0 through 10, and only the commands a call sends itself
// remain.
const std::set<int> kEveryStream = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// The padding bytes of an output record, as [begin, end): what a copy leaves there is not part of the value.
template <class T>
std::pair<std::size_t, std::size_t> paddingOf() {
    // The padding starts right after the last member named for the type. For the first three types
    // it ends at sizeof(T); for Zirk_BitmapImage it is the gap between `type` and `image`. For
    // example, with `vector` at offset 16, a 12-byte Zirk_Vec3 and a 32-byte struct, the range
    // would be [28, 32). Any other type gives {0, 0}, so all of its bytes count.
    if constexpr (std::is_same_v<T, Zirk_GazeVector>)
        return {offsetof(Zirk_GazeVector, vector) + sizeof(Zirk_Vec3), sizeof(T)};
    else if constexpr (std::is_same_v<T, Zirk_GazeConvergenceData>)
        return {offsetof(Zirk_GazeConvergenceData, attention) + sizeof(bool), sizeof(T)};
    else if constexpr (std::is_same_v<T, Zirk_Versions>)
        return {offsetof(Zirk_Versions, tooOldHeadsetConnected) + sizeof(bool), sizeof(T)};
    else if constexpr (std::is_same_v<T, Zirk_BitmapImage>)
        return {offsetof(Zirk_BitmapImage, type) + sizeof(Zirk_ImageType), offsetof(Zirk_BitmapImage, image)};
    else
        return {0, 0};
}

// Room for the outputs of one call, two slots, filled with a pattern no function writes. Compared as bytes
// only: a bool holding the pattern is never read as a bool.
class Scratch {
public:
    // Two slots, because the widest calls write two outputs, such as left and right.
    static constexpr std::size_t kSlots = 2;
    // Each slot is 1024 bytes, and at() checks at compile time that each output type fits in one.
    static constexpr std::size_t kSlot = 1024;
    // The fill byte. untouched() requires it everywhere, and sameValues compares it like any other
    // byte.
    static constexpr unsigned char kPattern = 0xA5;

    // Both slots are filled whole, including bytes no output covers, so a write anywhere in them
    // shows.
    Scratch() { std::memset(bytes_, kPattern, sizeof bytes_); }

    // Returns the start of slot `slot` and records its padding in offsets from the start of
    // bytes_; padding [28, 32) in slot 1 becomes [1052, 1056). `slot` must be 0 or 1, since
    // padding_ holds kSlots entries. Asking for the same slot again keeps only the last type's
    // range, so both sides of a comparison must ask for the same types.
    template <class T>
    T* at(std::size_t slot) {
        // bytes_ is aligned to max_align_t and slot offsets are multiples of 1024, so each slot
        // start keeps that alignment for any T that passes.
        static_assert(sizeof(T) <= kSlot && alignof(T) <= alignof(std::max_align_t));
        const auto [begin, end] = paddingOf<T>();
        padding_[slot] = {slot * kSlot + begin, slot * kSlot + end};
        return reinterpret_cast<T*>(bytes_ + slot * kSlot);
    }
    // True only when no byte of either slot changed, padding included. The refusal and enum tests
    // use it to show that a refused call wrote nothing.
    bool untouched() const {
        return std::all_of(std::begin(bytes_), std::end(bytes_), [](unsigned char b) { return b == kPattern; });
    }
    // The same values in the same slots, padding aside.
    bool sameValues(const Scratch& other) const { return valueBytes() == other.valueBytes(); }

private:
    // Copies all the bytes and zeroes each recorded padding range. Two scratches filled by the
    // same calls then compare equal even if the copies left different bytes in the padding. A slot
    // never handed out keeps {0, 0}, so its bytes, still the pattern on both sides, all count.
    std::vector<unsigned char> valueBytes() const {
        std::vector<unsigned char> bytes(std::begin(bytes_), std::end(bytes_));
        for (const auto& [begin, end] : padding_) std::fill(bytes.begin() + begin, bytes.begin() + end, 0);
        return bytes;
    }

    // Both slots in one array; slot n starts at n * kSlot.
    alignas(std::max_align_t) unsigned char bytes_[kSlots * kSlot];
    // One [begin, end) range per slot, set by at(). {0, 0} means no padding.
    std::pair<std::size_t, std::size_t> padding_[kSlots] = {};
};

// Plain casts from the void* the handle tables pass around. They only convert types and check
// nothing.
Zirk_Headset* asHeadset(void* handle) { return static_cast<Zirk_Headset*>(handle); }
Zirk_ResearchHeadset* asResearch(void* handle) { return static_cast<Zirk_ResearchHeadset*>(handle); }
// The research handle's value is the headset's address, as
// TheResearchHandleIsTheHeadsetItselfAndRegistersNothing checks. The conversion between the two
// unrelated pointer types therefore needs reinterpret_cast.
Zirk_ResearchHeadset* researchValueOf(Zirk_Headset* handle) { return reinterpret_cast<Zirk_ResearchHeadset*>(handle); }

// A handle is the address of its headset object.
Zirk::ZKLHeadset& objectOf(void* handle) {
    // The void* is converted to IZKLHeadset* first and only then down to ZKLHeadset, whose
    // isRegistered and mappedName the tests read. It must be given the address of a live
    // IZKLHeadset whose object is a ZKLHeadset.
    return static_cast<Zirk::ZKLHeadset&>(*static_cast<Zirk::IZKLHeadset*>(handle));
}

// Waits until every registered stream that has a record is mapped: a headset's first exchanges include
// connecting, and on a loaded machine one can miss its deadline until the heartbeat's next sync.
bool streamsMapped(Zirk::ZKLHeadset& headset) {
    // Returns eventually's result: true once a single pass finds a non-empty mapped name for each
    // registered type, false if eventually gives up. Callers ASSERT on it before marking commands
    // or comparing outputs.
    return zirktest::eventually([&] {
        for (EZKL_DataType type : kRecordTypes)
            if (headset.isRegistered(type) && headset.mappedName(type).empty()) return false;
        return true;
    });
}

// The first answer of `call` other than 7: any exchange (the heartbeat's too) can miss its 100 ms deadline
// on a loaded machine and take the views with it for a moment.
template <class Call>
Zirk_ErrorCode answered(Call call) {
    // Starts at 7, so if eventually gives up, the last 7 is returned and the caller's expectation
    // shows it.
    Zirk_ErrorCode result = Zirk_ErrorCode_Connect_NotConnected;
    // The call is repeated while it gives 7. Any other code ends the wait, so a real failure is
    // returned at its first appearance.
    zirktest::eventually([&] {
        result = call();
        return result != Zirk_ErrorCode_Connect_NotConnected;
    });
    return result;
}

// The fixture of most tests below. It adds the research handle request, the filtering of heartbeat
// commands and a capture of the log lines.
class Api : public zirktest::HeadsetsAgainstFakeService {
protected:
    // Asks with Zirk_ResearchCapabilities_None, so getting the handle registers no image stream.
    // EXPECT rather than ASSERT lets it return null on failure; callers check that.
    Zirk_ResearchHeadset* researchOf(Zirk_Headset* handle) {
        Zirk_ResearchHeadset* research = nullptr;
        EXPECT_EQ(zirk_Headset_getResearchHeadset(handle, Zirk_ResearchCapabilities_None, &research),
                  Zirk_ErrorCode_None);
        return research;
    }

    // The commands received from index `from` on that no heartbeat sends: keep-alives, every STOPDATA and
    // the REQUESTDATA of the streams in `held` (forced syncs, and syncs after a missed deadline) are left
    // out. Each as its text, so that a failure shows what was sent.
    std::vector<std::string> commandsSince(std::size_t from, const std::set<int>& held) const {
        // `from` is a mark taken from fake.received().size() before the call being checked. With a
        // mark of 5, held {0, 1, 2, 3} and three later commands (a KEEPALIVE, a REQUESTDATA for
        // datatype 3 and a TAREORIENTATION-like X), only X's text is kept.
        const auto all = fake.received();
        std::vector<std::string> kept;
        for (std::size_t i = from; i < all.size(); ++i) {
            const Command& command = all[i].command;
            // KEEPALIVE and STOPDATA are dropped whatever `held` holds.
            if (command.op() == Command::KEEPALIVE || command.op() == Command::STOPDATA) continue;
            // A REQUESTDATA is dropped only for a stream in `held`. With an empty `held`, as in
            // CreateHeadsetWithoutAnOutputMakesNoHeadset, each one stays.
            if (command.op() == Command::REQUESTDATA && held.count(command.datatype()) != 0) continue;
            kept.push_back(command.ShortDebugString());
        }
        return kept;
    }



    // Lines written while the test runs. Tests clear it right before the call they check, so
    // earlier lines cannot satisfy or fail an expectation.
    zirktest::LogCapture log;
};

// --- Every function that takes a handle refuses the handles the interface did not issue

enum class HandleKind { Headset, Research };

// One exported function that takes a handle. `kind` chooses which refused handles apply to it, and
// `call` adapts the export to a void* handle with its outputs pointing into a Scratch.
struct HandleFunction {
    const char* name;
    HandleKind kind;
    Zirk_ErrorCode (*call)(void* handle, Scratch& out);
};

// Found by googletest through argument lookup, so a failing parameter prints as the function's
// name.
void PrintTo(const HandleFunction& f, std::ostream* out) { *out << f.name; }

// One row per export whose name starts with zirk_Headset_ or zirk_ResearchHeadset_.
// HandleFunctionTable checks the list against the header. Each output argument points into the
// Scratch, so any write a refused call made would show there.
const HandleFunction kHandleFunctions[] = {
    {"zirk_Headset_destroy", HandleKind::Headset, [](void* h, Scratch&) { return zirk_Headset_destroy(asHeadset(h)); }},
    {"zirk_Headset_isHardwareConnected", HandleKind::Headset,
     [](void* h, Scratch& o) { return zirk_Headset_isHardwareConnected(asHeadset(h), o.at<bool>(0)); }},
    {"zirk_Headset_isHardwareReady", HandleKind::Headset,
     [](void* h, Scratch& o) { return zirk_Headset_isHardwareReady(asHeadset(h), o.at<bool>(0)); }},
    {"zirk_Headset_checkSoftwareVersions", HandleKind::Headset,
     [](void* h, Scratch&) { return zirk_Headset_checkSoftwareVersions(asHeadset(h)); }},
    {"zirk_Headset_getSoftwareVersions", HandleKind::Headset,
     [](void* h, Scratch& o) { return zirk_Headset_getSoftwareVersions(asHeadset(h), o.at<Zirk_Versions>(0)); }},
    {"zirk_Headset_getHardwareInfo", HandleKind::Headset,
     [](void* h, Scratch& o) {
         return zirk_Headset_getHardwareInfo(asHeadset(h), o.at<Zirk_HeadsetHardwareInfo>(0));
     }},
    {"zirk_Headset_waitForNextEyeFrame", HandleKind::Headset,
     [](void* h, Scratch&) { return zirk_Headset_waitForNextEyeFrame(asHeadset(h)); }},
    {"zirk_Headset_getGazeVectors", HandleKind::Headset,
     [](void* h, Scratch& o) {
         return zirk_Headset_getGazeVectors(asHeadset(h), o.at<Zirk_GazeVector>(0), o.at<Zirk_GazeVector>(1));
     }},
    {"zirk_Headset_getGazeVectors2D", HandleKind::Headset,
     [](void* h, Scratch& o) {
         return zirk_Headset_getGazeVectors2D(asHeadset(h), o.at<Zirk_Vec2>(0), o.at<Zirk_Vec2>(1));
     }},
    {"zirk_Headset_getGazeConvergence", HandleKind::Headset,
     [](void* h, Scratch& o) {
         return zirk_Headset_getGazeConvergence(asHeadset(h), o.at<Zirk_GazeConvergenceData>(0));
     }},
    {"zirk_Headset_checkEyesClosed", HandleKind::Headset,
     [](void* h, Scratch& o) { return zirk_Headset_checkEyesClosed(asHeadset(h), o.at<Zirk_Eye>(0)); }},
    {"zirk_Headset_checkEyesTracked", HandleKind::Headset,
     [](void* h, Scratch& o) { return zirk_Headset_checkEyesTracked(asHeadset(h), o.at<Zirk_Eye>(0)); }},
    {"zirk_Headset_isEyeTrackingEnabled", HandleKind::Headset,
     [](void* h, Scratch& o) { return zirk_Headset_isEyeTrackingEnabled(asHeadset(h), o.at<bool>(0)); }},
    {"zirk_Headset_isEyeTrackingCalibrated", HandleKind::Headset,
     [](void* h, Scratch& o) { return zirk_Headset_isEyeTrackingCalibrated(asHeadset(h), o.at<bool>(0)); }},
    {"zirk_Headset_isEyeTrackingCalibrating", HandleKind::Headset,
     [](void* h, Scratch& o) { return zirk_Headset_isEyeTrackingCalibrating(asHeadset(h), o.at<bool>(0)); }},
    {"zirk_Headset_isEyeTrackingReady", HandleKind::Headset,
     [](void* h, Scratch& o) { return zirk_Headset_isEyeTrackingReady(asHeadset(h), o.at<bool>(0)); }},
    {"zirk_Headset_isMotionReady", HandleKind::Headset,
     [](void* h, Scratch& o) { return zirk_Headset_isMotionReady(asHeadset(h), o.at<bool>(0)); }},
    {"zirk_Headset_tareOrientationSensor", HandleKind::Headset,
     [](void* h, Scratch&) { return zirk_Headset_tareOrientationSensor(asHeadset(h)); }},
    {"zirk_Headset_isPositionReady", HandleKind::Headset,
     [](void* h, Scratch& o) { return zirk_Headset_isPositionReady(asHeadset(h), o.at<bool>(0)); }},
    {"zirk_Headset_tarePositionSensors", HandleKind::Headset,
     [](void* h, Scratch&) { return zirk_Headset_tarePositionSensors(asHeadset(h)); }},
    {"zirk_Headset_getLatestPose", HandleKind::Headset,
     [](void* h, Scratch& o) { return zirk_Headset_getLatestPose(asHeadset(h), o.at<Zirk_Pose>(0)); }},
    {"zirk_Headset_getProjectionMatricesLH", HandleKind::Headset,
     [](void* h, Scratch& o) {
         // The planes are valid numbers, so the call fails only because of the handle.
         return zirk_Headset_getProjectionMatricesLH(asHeadset(h), 0.25f, 40.0f, o.at<Zirk_Matrix44>(0),
                                                     o.at<Zirk_Matrix44>(1));
     }},
    {"zirk_Headset_getProjectionMatricesRH", HandleKind::Headset,
     [](void* h, Scratch& o) {
         return zirk_Headset_getProjectionMatricesRH(asHeadset(h), 0.25f, 40.0f, o.at<Zirk_Matrix44>(0),
                                                     o.at<Zirk_Matrix44>(1));
     }},
    {"zirk_Headset_getRawProjectionValues", HandleKind::Headset,
     [](void* h, Scratch& o) {
         return zirk_Headset_getRawProjectionValues(asHeadset(h), o.at<Zirk_ProjectionParams>(0),
                                                    o.at<Zirk_ProjectionParams>(1));
     }},
    {"zirk_Headset_getEyeToHeadMatrices", HandleKind::Headset,
     [](void* h, Scratch& o) {
         return zirk_Headset_getEyeToHeadMatrices(asHeadset(h), o.at<Zirk_Matrix44>(0), o.at<Zirk_Matrix44>(1));
     }},
    {"zirk_Headset_getIOD", HandleKind::Headset,
     [](void* h, Scratch& o) { return zirk_Headset_getIOD(asHeadset(h), o.at<float>(0)); }},
    {"zirk_Headset_ensureEyeTrackingCalibration", HandleKind::Headset,
     [](void* h, Scratch&) { return zirk_Headset_ensureEyeTrackingCalibration(asHeadset(h)); }},
    {"zirk_Headset_startEyeTrackingCalibration", HandleKind::Headset,
     [](void* h, Scratch&) { return zirk_Headset_startEyeTrackingCalibration(asHeadset(h), true); }},
    {"zirk_Headset_stopEyeTrackingCalibration", HandleKind::Headset,
     [](void* h, Scratch&) { return zirk_Headset_stopEyeTrackingCalibration(asHeadset(h)); }},
    {"zirk_Headset_createCompositor", HandleKind::Headset,
     [](void* h, Scratch& o) { return zirk_Headset_createCompositor(asHeadset(h), o.at<Zirk_Compositor*>(0)); }},
    {"zirk_Headset_getResearchHeadset", HandleKind::Headset,
     [](void* h, Scratch& o) {
         // Requests both images, so a call that reached a headset would also change its
         // registrations; the end of the refusal test checks that EyeImage stayed unregistered.
         return zirk_Headset_getResearchHeadset(asHeadset(h), kBothImages, o.at<Zirk_ResearchHeadset*>(0));
     }},
    {"zirk_ResearchHeadset_registerCapabilities", HandleKind::Research,
     [](void* h, Scratch&) { return zirk_ResearchHeadset_registerCapabilities(asResearch(h), kBothImages); }},
    {"zirk_ResearchHeadset_unregisterCapabilities", HandleKind::Research,
     [](void* h, Scratch&) { return zirk_ResearchHeadset_unregisterCapabilities(asResearch(h), kBothImages); }},
    {"zirk_ResearchHeadset_getImage", HandleKind::Research,
     [](void* h, Scratch& o) {
         // StereoEye is a valid type here, so the enum check passes and only the handle can refuse
         // the call.
         return zirk_ResearchHeadset_getImage(asResearch(h), Zirk_ImageType_StereoEye, o.at<Zirk_BitmapImage>(0));
     }},
    {"zirk_ResearchHeadset_getGaze", HandleKind::Research,
     [](void* h, Scratch& o) { return zirk_ResearchHeadset_getGaze(asResearch(h), o.at<Zirk_ResearchGaze>(0)); }},
};

TEST(HandleFunctionTable, ListsEveryExportThatTakesAHeadsetOrResearchHandle) {
    // The pattern matches a name followed by an opening parenthesis. zirk_createHeadset and
    // zirk_logText take no handle and do not match.
    const std::set<std::string> declared = zirktest::declaredFunctions(R"(zirk_(?:Headset|ResearchHeadset)_\w+)");
    std::set<std::string> listed;
    for (const HandleFunction& f : kHandleFunctions) listed.insert(f.name);
    // Set equality fails both for an export missing from the table and for a row naming a function
    // the header does not declare.
    EXPECT_EQ(listed, declared);
}

// Runs once per row of kHandleFunctions, each time against the same kinds of refused handles and
// two live objects.
class RefusedHandles : public Api, public ::testing::WithParamInterface<HandleFunction> {
protected:
    // The order matters. The live objects come first; the victim is made, given a research value
    // and destroyed; both live objects are mapped before any refusal is tried.
    void SetUp() override {
        Api::SetUp();
        // The live objects are made before the one that is destroyed, so that none of them takes its address.
        live = create(kAllStreams);
        ASSERT_NE(live, nullptr);
        // A headset made through the C++ entry point, owned here and never issued by the C
        // interface; the C functions must turn it away.
        cppHeadset.reset(Zirk::GetZKLHeadset());
        ASSERT_NE(cppHeadset, nullptr);
        // Initialised, so that a call that reached it would read, write and send as a live headset does.
        ASSERT_EQ(cppHeadset->Initialise(kAllStreams), EZKL_ErrorCode::None);
        Zirk_Headset* victim = create(kAllStreams);
        // The research value is issued before the destroy, so `destroyed` also stands for a
        // research handle that was once valid.
        ASSERT_NE(researchOf(victim), nullptr);
        ASSERT_EQ(zirk_Headset_destroy(victim), Zirk_ErrorCode_None);
        destroyed = victim;
        // Their connecting commands come before the first mark, and the live checks at the end
        // answer from mapped streams.
        ASSERT_TRUE(streamsMapped(objectOf(live)));
        ASSERT_TRUE(streamsMapped(objectOf(cppHeadset.get())));
    }

    // Four handles for each function, plus one for research functions: a live headset whose
    // address never went through getResearchHeadset is not a research handle. The victim's address
    // is labelled by kind because it was issued as both.
    std::vector<std::pair<std::string, void*>> refusedHandles(HandleKind kind) const {
        std::vector<std::pair<std::string, void*>> handles = {
            {"null", nullptr},
            {"never issued", neverIssued},
            {"made by GetZKLHeadset", cppHeadset.get()},
            {kind == HandleKind::Headset ? "destroyed" : "research handle of a destroyed headset", destroyed},
        };
        if (kind == HandleKind::Research) handles.push_back({"headset never turned into a research handle", live});
        return handles;
    }

    Zirk_Headset* live = nullptr;
    // Deleted when the fixture ends; the C interface's registry never holds it.
    std::unique_ptr<Zirk::IZKLHeadset> cppHeadset;
    // The address of a freed object. The test only compares it and passes it; it never reads
    // through it.
    void* destroyed = nullptr;
};

TEST_P(RefusedHandles, GiveInvalidArgumentWithOneLineAndDoNothingElse) {
    const HandleFunction& function = GetParam();
    // Each handle gets a fresh Scratch, a cleared log and a new mark, so one refusal cannot hide
    // or cause another's failure.
    for (const auto& [label, handle] : refusedHandles(function.kind)) {
        SCOPED_TRACE(label);
        Scratch out;
        log.clear();
        const std::size_t mark = fake.received().size();

        // For the null handle the line reads "(nil)" or zero digits, and refusedValue gives 0,
        // which equals the null pointer's value.
        EXPECT_EQ(function.call(handle, out), Zirk_ErrorCode_API_InvalidArgument);

        expectRefusalLogged(log, handle);
        EXPECT_TRUE(out.untouched());
        // Only kClientStreams are held, because at this point no image stream is registered on
        // either live object.
        EXPECT_THAT(commandsSince(mark, kClientStreams), IsEmpty());
    }
    // Neither live object was touched: both still answer as live headsets.
    bool connected = false;
    EXPECT_EQ(answered([&] { return zirk_Headset_isHardwareConnected(live, &connected); }), Zirk_ErrorCode_None);
    Zirk_Pose pose{};
    EXPECT_EQ(answered([&] { return static_cast<Zirk_ErrorCode>(cppHeadset->GetHmdPose(&pose)); }),
              Zirk_ErrorCode_None);
    // A research register or request with kBothImages that got through would have registered
    // EyeImage on one of them.
    EXPECT_FALSE(objectOf(cppHeadset.get()).isRegistered(EZKL_DataType::EyeImage));
    EXPECT_FALSE(objectOf(live).isRegistered(EZKL_DataType::EyeImage));
}

// Each export becomes its own test named by `name`; these names hold only letters and underscores,
// as googletest requires.
INSTANTIATE_TEST_SUITE_P(EveryHandleFunction, RefusedHandles, ::testing::ValuesIn(kHandleFunctions),
                         [](const ::testing::TestParamInfo<HandleFunction>& p) { return std::string(p.param.name); });

// --- What the C layer checks itself

TEST_F(Api, CreateHeadsetWithoutAnOutputMakesNoHeadset) {
    // Checked before any headset exists. The two lines below show that no object was made and none
    // was thrown away.
    EXPECT_EQ(zirk_createHeadset(kAllStreams, nullptr), Zirk_ErrorCode_API_NullOutPointersOnly);
    // A headset logs its making and registers its streams before anything could be written.
    EXPECT_EQ(log.linesStartingWith("Creating ZKLHeadset object ("), 0u);
    // An empty `held` keeps every REQUESTDATA since the fixture began, so even a single
    // registration would show.
    EXPECT_THAT(commandsSince(0, {}), IsEmpty());
}

TEST_F(Api, NullOutputsTheOperationWouldWriteThroughAreRefused) {
    Zirk_Headset* headset = create(kAllStreams);
    ASSERT_TRUE(streamsMapped(objectOf(headset)));
    log.clear();
    const std::size_t mark = fake.received().size();

    // Both functions would write through the output, so null is refused, here with
    // NullOutPointersOnly rather than InvalidArgument.
    EXPECT_EQ(zirk_Headset_getHardwareInfo(headset, nullptr), Zirk_ErrorCode_API_NullOutPointersOnly);
    EXPECT_EQ(zirk_Headset_getResearchHeadset(headset, kBothImages, nullptr), Zirk_ErrorCode_API_NullOutPointersOnly);

    EXPECT_THAT(commandsSince(mark, kClientStreams), IsEmpty());
    // Unlike a handle refusal, these refusals write no Error line.
    EXPECT_THAT(log.linesAt(LogSeverity::Error), IsEmpty());
    // The refused request entered no research handle.
    Zirk_ResearchGaze gaze{};
    EXPECT_EQ(zirk_ResearchHeadset_getGaze(researchValueOf(headset), &gaze), Zirk_ErrorCode_API_InvalidArgument);
}

// Both image streams are registered and have answered once, so an invalid type is turned away by
// the enum check and not by a missing registration.
TEST_F(Api, ImageTypesOutsideTheEnumAreRefusedWithoutARead) {
    // Made before a request waits for them: filling a large record could otherwise miss the deadline.
    fake.mappingName(EZKL_DataType::EyeImage);
    fake.mappingName(EZKL_DataType::PositionImage);
    Zirk_Headset* headset = create(Zirk_ClientCapabilities_None);
    Zirk_ResearchHeadset* research = researchOf(headset);
    ASSERT_EQ(zirk_ResearchHeadset_registerCapabilities(research, kBothImages), Zirk_ErrorCode_None);
    // Both image reads work, so a call that went to either would fill the output.
    for (Zirk_ImageType type : {Zirk_ImageType_StereoEye, Zirk_ImageType_Position}) {
        Zirk_BitmapImage image{};
        ASSERT_EQ(answered([&] { return zirk_ResearchHeadset_getImage(research, type, &image); }), Zirk_ErrorCode_None);
    }

    // Values the test expects the enum not to name, including both ends of the int32 range. Each
    // is passed unchanged as a Zirk_ImageType.
    const Zirk_ImageType invalid[] = {2, -1, std::numeric_limits<std::int32_t>::max(),
                                      std::numeric_limits<std::int32_t>::min()};
    for (Zirk_ImageType type : invalid) {
        SCOPED_TRACE(type);
        Scratch out;
        log.clear();
        const std::size_t mark = fake.received().size();
        EXPECT_EQ(zirk_ResearchHeadset_getImage(research, type, out.at<Zirk_BitmapImage>(0)),
                  Zirk_ErrorCode_API_InvalidEnumValue);
        // With a null output as well, the answer stays InvalidEnumValue, so the type is checked
        // before the output pointer.
        EXPECT_EQ(zirk_ResearchHeadset_getImage(research, type, nullptr), Zirk_ErrorCode_API_InvalidEnumValue);
        EXPECT_TRUE(out.untouched());
        // Image streams are registered, so all of 0 to 10 are held and only a command the call
        // itself sent would remain.
        EXPECT_THAT(commandsSince(mark, kEveryStream), IsEmpty());
        EXPECT_THAT(log.linesAt(LogSeverity::Error), IsEmpty());
    }
}

// A zirk_logText call and what it must write: `lines` lists each captured line's severity and
// text, and an empty list means nothing is written.
struct LogTextCase {
    const char* name;
    Zirk_LogLevel level;
    const char* text;
    Zirk_ErrorCode code;
    std::vector<std::pair<LogSeverity, std::string>> lines;
};

// The table fixes the mapping: Debug stays Debug, Warning becomes Debug and Error becomes Warning.
// Empty text writes no line but still succeeds, and an unknown level or a null text writes nothing
// and gives its own code.
TEST_F(Api, LogTextWritesTheApplicationsTextAtItsOwnLevels) {
    // Starts like a refusal line and carries format markers, a tab and non-ASCII bytes, so any
    // formatting of the text or escaping of it would change the captured line.
    const std::string unusual = "Invalid object: 100% {0} %s\tGr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93";
    const LogTextCase cases[] = {
        {"Debug", Zirk_LogLevel_Debug, "frame 12 shown", 0, {{LogSeverity::Debug, "frame 12 shown"}}},
        {"WarningAsDebug", Zirk_LogLevel_Warning, "battery low", 0, {{LogSeverity::Debug, "battery low"}}},
        {"ErrorAsWarning", Zirk_LogLevel_Error, "device lost", 0, {{LogSeverity::Warning, "device lost"}}},
        {"TextUnchanged", Zirk_LogLevel_Error, unusual.c_str(), 0, {{LogSeverity::Warning, unusual}}},
        {"EmptyText", Zirk_LogLevel_Debug, "", 0, {}},
        {"EmptyTextAsError", Zirk_LogLevel_Error, "", 0, {}},
        {"LevelThree", 3, "not written", Zirk_ErrorCode_API_InvalidEnumValue, {}},
        {"NegativeLevel", -1, "not written", Zirk_ErrorCode_API_InvalidEnumValue, {}},
        {"NullText", Zirk_LogLevel_Debug, nullptr, Zirk_ErrorCode_API_InvalidArgument, {}},
        // The text is tested before the level.
        {"NullTextAndLevelThree", 3, nullptr, Zirk_ErrorCode_API_InvalidArgument, {}},
    };
    for (const LogTextCase& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // The code 0 in the table is the code of a successful call.
        EXPECT_EQ(zirk_logText(c.level, c.text), c.code);
        std::vector<std::pair<LogSeverity, std::string>> written;
        // Both severity and text are compared, and extra or missing lines fail as well.
        for (const auto& line : log.lines()) written.emplace_back(line.level, line.text);
        EXPECT_EQ(written, c.lines);
    }
}

// --- Exceptions

TEST_F(Api, AnExceptionInTheOperationGivesUnknownErrorAndOneLine) {
    // Gaze streams are mapped first, so the wait reaches the service and its reply, not a 7 from
    // an unmapped stream.
    Zirk_Headset* headset = create(Zirk_ClientCapabilities_Gaze);
    ASSERT_TRUE(streamsMapped(objectOf(headset)));
    // The wait throws when the service names no eye-frame event.
    fake.setDefault(Command::GETEYEFRAMESYNCLOCATION, Reply::ok().without("stringData"));

    // The log is cleared inside the retry, so an attempt that gave 7 leaves no lines and only the
    // answering attempt's lines are checked.
    const Zirk_ErrorCode result = answered([&] {
        log.clear();
        return zirk_Headset_waitForNextEyeFrame(headset);
    });

    EXPECT_EQ(result, Zirk_ErrorCode_UnknownError);
    // Exactly one Error line: the exception's message after "Unknown error: ".
    EXPECT_THAT(log.linesAt(LogSeverity::Error), ElementsAre("Unknown error: getframesynclocation missing string data"));
    // The handle stays live and the headset usable: with the event named, the wait ends as a wait without a
    // frame does.
    fake.clearScripts();
    log.clear();
    // With the scripts cleared the fake names the event again. The wait runs to its end without a
    // frame and gives API_Timeout, not UnknownError.
    EXPECT_EQ(answered([&] { return zirk_Headset_waitForNextEyeFrame(headset); }), Zirk_ErrorCode_API_Timeout);
    EXPECT_EQ(log.linesStartingWith("Unknown error: "), 0u);
}

// --- The registries

TEST_F(Api, DestroyTwiceGivesNoneThenInvalidArgument) {
    // Mapped streams are not needed here; only the registry is exercised.
    Zirk_Headset* headset = create(kAllStreams);
    ASSERT_NE(headset, nullptr);

    EXPECT_EQ(zirk_Headset_destroy(headset), Zirk_ErrorCode_None);
    // One line shows that the first destroy deleted the object.
    EXPECT_EQ(log.linesStartingWith("Destroying ZKLHeadset object ("), 1u);
    log.clear();
    // The handle left the registry at the first destroy. The second gives InvalidArgument, writes
    // the refusal line naming the handle and runs no destructor; the fixture's own destroy at the
    // end is refused the same way.
    EXPECT_EQ(zirk_Headset_destroy(headset), Zirk_ErrorCode_API_InvalidArgument);
    expectRefusalLogged(log, headset);
    EXPECT_EQ(log.linesStartingWith("Destroying ZKLHeadset object ("), 0u);
}

TEST_F(Api, TheResearchHandleIsTheHeadsetItselfAndRegistersNothing) {
    // The eye-image mapping is made before the later registration needs it.
    fake.mappingName(EZKL_DataType::EyeImage);
    Zirk_Headset* headset = create(Zirk_ClientCapabilities_Gaze);
    ASSERT_TRUE(streamsMapped(objectOf(headset)));
    const std::size_t mark = fake.received().size();

    Zirk_ResearchHeadset* first = nullptr;
    Zirk_ResearchHeadset* second = nullptr;
    // Two requests with different capabilities give the same value, and that value is the
    // headset's address.
    ASSERT_EQ(zirk_Headset_getResearchHeadset(headset, kBothImages, &first), Zirk_ErrorCode_None);
    ASSERT_EQ(zirk_Headset_getResearchHeadset(headset, Zirk_ResearchCapabilities_EyeImage, &second),
              Zirk_ErrorCode_None);
    EXPECT_EQ(static_cast<void*>(first), static_cast<void*>(headset));
    EXPECT_EQ(second, first);

    // The capabilities given with the request were not registered.
    Zirk_BitmapImage image{};
    // Neither image the request named is registered, and the check sends nothing, as the commands
    // check below confirms.
    EXPECT_EQ(zirk_ResearchHeadset_getImage(first, Zirk_ImageType_StereoEye, &image), Zirk_ErrorCode_API_NotRegistered);
    EXPECT_EQ(zirk_ResearchHeadset_getImage(first, Zirk_ImageType_Position, &image), Zirk_ErrorCode_API_NotRegistered);
    EXPECT_THAT(commandsSince(mark, kClientStreams), IsEmpty());

    // Registering EyeImage enables StereoEye reads only; Position stays refused until its own
    // registration. Unregistering turns StereoEye off again.
    ASSERT_EQ(zirk_ResearchHeadset_registerCapabilities(first, Zirk_ResearchCapabilities_EyeImage), Zirk_ErrorCode_None);
    EXPECT_EQ(answered([&] { return zirk_ResearchHeadset_getImage(first, Zirk_ImageType_StereoEye, &image); }),
              Zirk_ErrorCode_None);
    EXPECT_EQ(zirk_ResearchHeadset_getImage(first, Zirk_ImageType_Position, &image), Zirk_ErrorCode_API_NotRegistered);
    ASSERT_EQ(zirk_ResearchHeadset_unregisterCapabilities(first, Zirk_ResearchCapabilities_EyeImage),
              Zirk_ErrorCode_None);
    EXPECT_EQ(zirk_ResearchHeadset_getImage(first, Zirk_ImageType_StereoEye, &image), Zirk_ErrorCode_API_NotRegistered);

    // As a headset handle the research value reaches the same headset, while it lives.
    Zirk_Headset* asHeadsetHandle = reinterpret_cast<Zirk_Headset*>(first);
    Zirk_GazeVector left{};
    EXPECT_EQ(answered([&] { return zirk_Headset_getGazeVectors(asHeadsetHandle, &left, nullptr); }),
              Zirk_ErrorCode_None);
    ASSERT_EQ(zirk_Headset_destroy(headset), Zirk_ErrorCode_None);
    log.clear();
    // After the destroy the same value is refused, and the line names `first`, which equals the
    // headset's address.
    EXPECT_EQ(zirk_Headset_getGazeVectors(asHeadsetHandle, &left, nullptr), Zirk_ErrorCode_API_InvalidArgument);
    expectRefusalLogged(log, first);
}

TEST_F(Api, AHeadsetMadeWhileTheServiceIsDownIsLiveAndConnectsLater) {
    // The service stops before the create, so the headset's first exchanges fail, yet the create
    // must still give a handle.
    fake.stop();
    Zirk_Headset* headset = create(kAllStreams);
    ASSERT_NE(headset, nullptr);

    struct Getter {
        const char* name;
        Zirk_ErrorCode (*call)(Zirk_Headset*, Scratch&);
    };
    // Getters whose answer depends on the service: each must give 7 while it is down.
    const Getter getters[] = {
        {"isHardwareConnected", [](Zirk_Headset* h, Scratch& o) { return zirk_Headset_isHardwareConnected(h, o.at<bool>(0)); }},
        {"getGazeVectors",
         [](Zirk_Headset* h, Scratch& o) {
             return zirk_Headset_getGazeVectors(h, o.at<Zirk_GazeVector>(0), o.at<Zirk_GazeVector>(1));
         }},
        {"getLatestPose", [](Zirk_Headset* h, Scratch& o) { return zirk_Headset_getLatestPose(h, o.at<Zirk_Pose>(0)); }},
        {"checkSoftwareVersions", [](Zirk_Headset* h, Scratch&) { return zirk_Headset_checkSoftwareVersions(h); }},
        {"getHardwareInfo",
         [](Zirk_Headset* h, Scratch& o) { return zirk_Headset_getHardwareInfo(h, o.at<Zirk_HeadsetHardwareInfo>(0)); }},
        {"tareOrientationSensor", [](Zirk_Headset* h, Scratch&) { return zirk_Headset_tareOrientationSensor(h); }},
    };
    for (const Getter& getter : getters) {
        SCOPED_TRACE(getter.name);
        Scratch out;
        // Not connected is reported as 7 and not as a refusal, so the handle was registered
        // despite the failed connect.
        EXPECT_EQ(getter.call(headset, out), Zirk_ErrorCode_Connect_NotConnected);
    }

    fake.start();
    // Once the service is back, all six must succeed in one pass. The same Scratch is reused
    // because only the codes are checked.
    EXPECT_TRUE(zirktest::eventually([&] {
        Scratch out;
        for (const Getter& getter : getters)
            if (getter.call(headset, out) != Zirk_ErrorCode_None) return false;
        return true;
    }));
}

// --- Each function reaches its own operation

// Compared with the operation called directly on the same object: the same code, the same output bytes
// and the same commands to the service.
struct Forwarding {
    // One operation reached two ways: `viaApi` through the C export, `direct` through the
    // IZKLHeadsetResearch interface of the same object. Both put their outputs at the same Scratch
    // slots with the same types.
    const char* name;
    Zirk_ErrorCode (*viaApi)(Zirk_Headset* handle, Scratch& out);
    EZKL_ErrorCode (*direct)(Zirk::IZKLHeadsetResearch& headset, Scratch& out);
};

using Research = Zirk::IZKLHeadsetResearch;

// startEyeTrackingCalibration appears once for each flag value, and getImage once for each image
// type. The research rows reach the object through researchValueOf(h), because ForwardingTest
// registers both images.
const Forwarding kForwardings[] = {
    {"isHardwareConnected", [](Zirk_Headset* h, Scratch& o) { return zirk_Headset_isHardwareConnected(h, o.at<bool>(0)); },
     [](Research& d, Scratch& o) { return d.IsHardwareConnected(o.at<bool>(0)); }},
    {"isHardwareReady", [](Zirk_Headset* h, Scratch& o) { return zirk_Headset_isHardwareReady(h, o.at<bool>(0)); },
     [](Research& d, Scratch& o) { return d.IsHardwareReady(o.at<bool>(0)); }},
    {"checkSoftwareVersions", [](Zirk_Headset* h, Scratch&) { return zirk_Headset_checkSoftwareVersions(h); },
     [](Research& d, Scratch&) { return d.CheckSoftwareVersions(); }},
    {"getSoftwareVersions",
     [](Zirk_Headset* h, Scratch& o) { return zirk_Headset_getSoftwareVersions(h, o.at<Zirk_Versions>(0)); },
     [](Research& d, Scratch& o) { return d.GetSoftwareVersions(o.at<Zirk_Versions>(0)); }},
    {"getHardwareInfo",
     [](Zirk_Headset* h, Scratch& o) { return zirk_Headset_getHardwareInfo(h, o.at<Zirk_HeadsetHardwareInfo>(0)); },
     [](Research& d, Scratch& o) { return d.GetHardwareInfo(o.at<Zirk_HeadsetHardwareInfo>(0)); }},
    {"getGazeVectors",
     [](Zirk_Headset* h, Scratch& o) {
         return zirk_Headset_getGazeVectors(h, o.at<Zirk_GazeVector>(0), o.at<Zirk_GazeVector>(1));
     },
     [](Research& d, Scratch& o) { return d.GetGazeVectors(o.at<Zirk_GazeVector>(0), o.at<Zirk_GazeVector>(1)); }},
    {"getGazeVectors2D",
     [](Zirk_Headset* h, Scratch& o) { return zirk_Headset_getGazeVectors2D(h, o.at<Zirk_Vec2>(0), o.at<Zirk_Vec2>(1)); },
     [](Research& d, Scratch& o) { return d.GetGazeVectors2D(o.at<Zirk_Vec2>(0), o.at<Zirk_Vec2>(1)); }},
    {"getGazeConvergence",
     [](Zirk_Headset* h, Scratch& o) { return zirk_Headset_getGazeConvergence(h, o.at<Zirk_GazeConvergenceData>(0)); },
     [](Research& d, Scratch& o) { return d.GetGazeConvergence(o.at<Zirk_GazeConvergenceData>(0)); }},
    {"checkEyesClosed", [](Zirk_Headset* h, Scratch& o) { return zirk_Headset_checkEyesClosed(h, o.at<Zirk_Eye>(0)); },
     [](Research& d, Scratch& o) { return d.CheckEyesClosed(o.at<Zirk_Eye>(0)); }},
    {"checkEyesTracked", [](Zirk_Headset* h, Scratch& o) { return zirk_Headset_checkEyesTracked(h, o.at<Zirk_Eye>(0)); },
     [](Research& d, Scratch& o) { return d.CheckEyesTracked(o.at<Zirk_Eye>(0)); }},
    {"isEyeTrackingEnabled",
     [](Zirk_Headset* h, Scratch& o) { return zirk_Headset_isEyeTrackingEnabled(h, o.at<bool>(0)); },
     [](Research& d, Scratch& o) { return d.IsEyeTrackingEnabled(o.at<bool>(0)); }},
    {"isEyeTrackingCalibrated",
     [](Zirk_Headset* h, Scratch& o) { return zirk_Headset_isEyeTrackingCalibrated(h, o.at<bool>(0)); },
     [](Research& d, Scratch& o) { return d.IsEyeTrackingCalibrated(o.at<bool>(0)); }},
    {"isEyeTrackingCalibrating",
     [](Zirk_Headset* h, Scratch& o) { return zirk_Headset_isEyeTrackingCalibrating(h, o.at<bool>(0)); },
     [](Research& d, Scratch& o) { return d.IsEyeTrackingCalibrating(o.at<bool>(0)); }},
    {"isEyeTrackingReady", [](Zirk_Headset* h, Scratch& o) { return zirk_Headset_isEyeTrackingReady(h, o.at<bool>(0)); },
     [](Research& d, Scratch& o) { return d.IsEyeTrackingReady(o.at<bool>(0)); }},
    {"isMotionReady", [](Zirk_Headset* h, Scratch& o) { return zirk_Headset_isMotionReady(h, o.at<bool>(0)); },
     [](Research& d, Scratch& o) { return d.IsMotionReady(o.at<bool>(0)); }},
    {"tareOrientationSensor", [](Zirk_Headset* h, Scratch&) { return zirk_Headset_tareOrientationSensor(h); },
     [](Research& d, Scratch&) { return d.TareOrientationSensor(); }},
    {"isPositionReady", [](Zirk_Headset* h, Scratch& o) { return zirk_Headset_isPositionReady(h, o.at<bool>(0)); },
     [](Research& d, Scratch& o) { return d.IsPositionReady(o.at<bool>(0)); }},
    {"tarePositionSensors", [](Zirk_Headset* h, Scratch&) { return zirk_Headset_tarePositionSensors(h); },
     [](Research& d, Scratch&) { return d.TarePositionSensors(); }},
    {"getLatestPose", [](Zirk_Headset* h, Scratch& o) { return zirk_Headset_getLatestPose(h, o.at<Zirk_Pose>(0)); },
     [](Research& d, Scratch& o) { return d.GetHmdPose(o.at<Zirk_Pose>(0)); }},
    {"getProjectionMatricesLH",
     [](Zirk_Headset* h, Scratch& o) {
         return zirk_Headset_getProjectionMatricesLH(h, 0.25f, 40.0f, o.at<Zirk_Matrix44>(0), o.at<Zirk_Matrix44>(1));
     },
     [](Research& d, Scratch& o) {
         return d.GetProjectionMatricesLH(0.25f, 40.0f, o.at<Zirk_Matrix44>(0), o.at<Zirk_Matrix44>(1));
     }},
    {"getProjectionMatricesRH",
     [](Zirk_Headset* h, Scratch& o) {
         return zirk_Headset_getProjectionMatricesRH(h, 0.25f, 40.0f, o.at<Zirk_Matrix44>(0), o.at<Zirk_Matrix44>(1));
     },
     [](Research& d, Scratch& o) {
         return d.GetProjectionMatricesRH(0.25f, 40.0f, o.at<Zirk_Matrix44>(0), o.at<Zirk_Matrix44>(1));
     }},
    {"getRawProjectionValues",
     [](Zirk_Headset* h, Scratch& o) {
         return zirk_Headset_getRawProjectionValues(h, o.at<Zirk_ProjectionParams>(0), o.at<Zirk_ProjectionParams>(1));
     },
     [](Research& d, Scratch& o) {
         return d.GetRawProjectionValues(o.at<Zirk_ProjectionParams>(0), o.at<Zirk_ProjectionParams>(1));
     }},
    {"getEyeToHeadMatrices",
     [](Zirk_Headset* h, Scratch& o) {
         return zirk_Headset_getEyeToHeadMatrices(h, o.at<Zirk_Matrix44>(0), o.at<Zirk_Matrix44>(1));
     },
     [](Research& d, Scratch& o) { return d.GetEyeToHeadMatrices(o.at<Zirk_Matrix44>(0), o.at<Zirk_Matrix44>(1)); }},
    {"getIOD", [](Zirk_Headset* h, Scratch& o) { return zirk_Headset_getIOD(h, o.at<float>(0)); },
     [](Research& d, Scratch& o) { return d.GetIOD(o.at<float>(0)); }},
    {"ensureEyeTrackingCalibration",
     [](Zirk_Headset* h, Scratch&) { return zirk_Headset_ensureEyeTrackingCalibration(h); },
     [](Research& d, Scratch&) { return d.EnsureEyeTrackingCalibration(); }},
    {"startEyeTrackingCalibration(true)",
     [](Zirk_Headset* h, Scratch&) { return zirk_Headset_startEyeTrackingCalibration(h, true); },
     [](Research& d, Scratch&) { return d.StartEyeTrackingCalibration(true); }},
    {"startEyeTrackingCalibration(false)",
     [](Zirk_Headset* h, Scratch&) { return zirk_Headset_startEyeTrackingCalibration(h, false); },
     [](Research& d, Scratch&) { return d.StartEyeTrackingCalibration(false); }},
    {"stopEyeTrackingCalibration", [](Zirk_Headset* h, Scratch&) { return zirk_Headset_stopEyeTrackingCalibration(h); },
     [](Research& d, Scratch&) { return d.StopEyeTrackingCalibration(); }},
    {"getImage(StereoEye)",
     [](Zirk_Headset* h, Scratch& o) {
         return zirk_ResearchHeadset_getImage(researchValueOf(h), Zirk_ImageType_StereoEye, o.at<Zirk_BitmapImage>(0));
     },
     [](Research& d, Scratch& o) { return d.GetEyeImageData(o.at<Zirk_BitmapImage>(0)); }},
    {"getImage(Position)",
     [](Zirk_Headset* h, Scratch& o) {
         return zirk_ResearchHeadset_getImage(researchValueOf(h), Zirk_ImageType_Position, o.at<Zirk_BitmapImage>(0));
     },
     [](Research& d, Scratch& o) { return d.GetPositionImageData(o.at<Zirk_BitmapImage>(0)); }},
    {"getGaze (research)",
     [](Zirk_Headset* h, Scratch& o) {
         return zirk_ResearchHeadset_getGaze(researchValueOf(h), o.at<Zirk_ResearchGaze>(0));
     },
     [](Research& d, Scratch& o) { return d.GetGaze(o.at<Zirk_ResearchGaze>(0)); }},
};

// The HeadsetState flags the readiness getters read, then three more bits of a state: firmware present,
// left eye closed, right eye closed.
std::uint8_t SZKL_HeadsetState::* const kStateFlags[] = {
    &SZKL_HeadsetState::eyeTrackerConnected,    &SZKL_HeadsetState::eyeTrackerReady,
    &SZKL_HeadsetState::positionTrackerConnected, &SZKL_HeadsetState::positionCameraReady,
    &SZKL_HeadsetState::headsetConnected,       &SZKL_HeadsetState::hardwareReady,
    &SZKL_HeadsetState::tooOldHeadsetConnected, &SZKL_HeadsetState::eyeTrackingEnabled,
    &SZKL_HeadsetState::eyeTrackingCalibrating, &SZKL_HeadsetState::eyeTrackingCalibrated,
    &SZKL_HeadsetState::motionReady,            &SZKL_HeadsetState::positionReady,
};
// kStateFlags fills bits 0 to 11. The next three bits are the firmware version and the two closed
// eyes, 15 bits in all.
constexpr unsigned kFirmwareBit = 12;
constexpr unsigned kLeftClosedBit = 13;
constexpr unsigned kRightClosedBit = 14;
constexpr unsigned kStateBits = 15;

class ForwardingTest : public Api {
protected:
    void SetUp() override {
        Api::SetUp();
        // Both image mappings exist before SetUp registers the images.
        fake.mappingName(EZKL_DataType::EyeImage);
        fake.mappingName(EZKL_DataType::PositionImage);
        // The two eyes differ everywhere, so that a function that swapped them would show.
        fake.editRecord<SZKL_GazeRecord>(EZKL_DataType::Gaze, [](SZKL_GazeRecord& r) {
            const float left[3] = {0.1f, 0.2f, 0.97f};
            const float right[3] = {-0.3f, 0.1f, 0.95f};
            std::copy(left, left + 3, r.left.gazeVector);
            std::copy(right, right + 3, r.right.gazeVector);
            r.left.gazePoint2D[0] = -0.5f;
            r.left.gazePoint2D[1] = 0.25f;
            r.right.gazePoint2D[0] = 0.75f;
            r.right.gazePoint2D[1] = -0.125f;
        });
        headset = create(kAllStreams);
        ASSERT_NE(headset, nullptr);
        ASSERT_NE(researchOf(headset), nullptr);
        // Both images are registered, so the getImage rows and research gaze read real records
        // instead of giving NotRegistered on both sides.
        ASSERT_EQ(zirk_ResearchHeadset_registerCapabilities(researchValueOf(headset), kBothImages), Zirk_ErrorCode_None);
        // The metrics stream is registered by its first reader; register it now so that no row's first call
        // sends more than its second.
        float iod = 0;
        ASSERT_EQ(answered([&] { return zirk_Headset_getIOD(headset, &iod); }), Zirk_ErrorCode_None);
    }

    // Bit i of `mask` sets flag i to 0 or 1. Bit 12 chooses between the fake's firmware version
    // and 0, and bits 13 and 14 set or clear each eye's closed flag. The eye flags are overwritten
    // whole, so other flag bits become 0.
    void applyState(unsigned mask) {
        fake.editRecord<SZKL_HeadsetState>(EZKL_DataType::HeadsetState, [mask](SZKL_HeadsetState& s) {
            for (std::size_t i = 0; i < std::size(kStateFlags); ++i) s.*kStateFlags[i] = (mask >> i) & 1u;
            s.firmwareVersion = ((mask >> kFirmwareBit) & 1u) != 0 ? zirktest::kFakeFirmwareVersion : 0;
        });
        fake.editRecord<SZKL_GazeRecord>(EZKL_DataType::Gaze, [mask](SZKL_GazeRecord& r) {
            r.left.flags = ((mask >> kLeftClosedBit) & 1u) != 0 ? Zirk::kEyeClosedFlag : 0;
            r.right.flags = ((mask >> kRightClosedBit) & 1u) != 0 ? Zirk::kEyeClosedFlag : 0;
        });
    }

    // Looks only at lines since the last log.clear(), which expectSameAsOperation does at the
    // start of each attempt.
    bool connectionWasLost() const {
        const auto lines = log.lines();
        return std::any_of(lines.begin(), lines.end(), [](const zirktest::CapturedLine& l) {
            return l.text.find("cleared shared mem due to lost connection") != std::string::npos;
        });
    }

    // Runs the C call and then the direct call on the same object, each with its own command mark,
    // and compares code, value bytes and commands. If a dropped connection made the two differ,
    // the pair is run again until the 30-second limit; after that the last pair is checked as it
    // stands.
    void expectSameAsOperation(const Forwarding& row) {
        Zirk::ZKLHeadset& object = objectOf(headset);
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            log.clear();
            // Waiting for the mappings before each attempt makes both calls start from mapped
            // streams.
            ASSERT_TRUE(streamsMapped(object));
            Scratch viaApi;
            Scratch direct;
            std::size_t mark = fake.received().size();
            const Zirk_ErrorCode apiResult = row.viaApi(headset, viaApi);
            const auto apiCommands = commandsSince(mark, kEveryStream);
            mark = fake.received().size();
            // The C++ code is cast so the two are compared as numbers: the export must give the
            // operation's code unchanged.
            const auto directResult = static_cast<Zirk_ErrorCode>(row.direct(object, direct));
            const auto directCommands = commandsSince(mark, kEveryStream);

            // A missed deadline between or during the two calls drops the views, and the two see different
            // things; only then is the pair run again.
            const bool same = apiResult == directResult && viaApi.sameValues(direct) && apiCommands == directCommands;
            // A 7 on either side, or a difference that arrived together with a lost connection,
            // counts as disturbed. Any other difference is reported at once.
            const bool disturbed = apiResult == Zirk_ErrorCode_Connect_NotConnected ||
                                   directResult == Zirk_ErrorCode_Connect_NotConnected || (!same && connectionWasLost());
            if (disturbed && std::chrono::steady_clock::now() < giveUp) continue;
            EXPECT_EQ(apiResult, directResult);
            EXPECT_TRUE(viaApi.sameValues(direct)) << "the outputs differ";
            EXPECT_EQ(apiCommands, directCommands);
            return;
        }
    }

    Zirk_Headset* headset = nullptr;
};

TEST_F(ForwardingTest, EachFunctionGivesWhatItsOwnOperationGives) {
    // all = 32767. "all but bit 13" is 32767 & ~8192 = 24575: everything set except the left eye's
    // closed flag.
    const unsigned all = (1u << kStateBits) - 1;
    std::vector<std::pair<std::string, unsigned>> states = {{"everything set", all}, {"nothing set", 0}};
    // Two states plus one per cleared bit, 17 in all, so each flag and each closed eye is seen
    // both set and clear while the rest are set.
    for (unsigned bit = 0; bit < kStateBits; ++bit) states.push_back({"all but bit " + std::to_string(bit), all & ~(1u << bit)});
    for (const auto& [stateName, mask] : states) {
        SCOPED_TRACE(stateName);
        // The records change first, and then each row runs in the new state.
        applyState(mask);
        for (const Forwarding& row : kForwardings) {
            SCOPED_TRACE(row.name);
            expectSameAsOperation(row);
        }
    }
}

TEST_F(ForwardingTest, ResearchRegistrationsReachTheirOwnOperations) {
    Zirk_ResearchHeadset* research = researchValueOf(headset);
    Zirk::ZKLHeadset& object = objectOf(headset);
    // SetUp registered both images; each step below changes only the image it names.
    ASSERT_TRUE(object.isRegistered(EZKL_DataType::EyeImage));
    ASSERT_TRUE(object.isRegistered(EZKL_DataType::PositionImage));

    EXPECT_EQ(zirk_ResearchHeadset_unregisterCapabilities(research, Zirk_ResearchCapabilities_PositionImage),
              Zirk_ErrorCode_None);
    EXPECT_TRUE(object.isRegistered(EZKL_DataType::EyeImage));
    EXPECT_FALSE(object.isRegistered(EZKL_DataType::PositionImage));
    EXPECT_EQ(zirk_ResearchHeadset_unregisterCapabilities(research, Zirk_ResearchCapabilities_EyeImage),
              Zirk_ErrorCode_None);
    EXPECT_FALSE(object.isRegistered(EZKL_DataType::EyeImage));
    // Registering Position after both were off leaves EyeImage off, so registration does not bring
    // back earlier capabilities.
    EXPECT_EQ(zirk_ResearchHeadset_registerCapabilities(research, Zirk_ResearchCapabilities_PositionImage),
              Zirk_ErrorCode_None);
    EXPECT_FALSE(object.isRegistered(EZKL_DataType::EyeImage));
    EXPECT_TRUE(object.isRegistered(EZKL_DataType::PositionImage));
}

// --- A whole session

TEST_F(Api, ASessionFromCreationToDestruction) {
    // A missed exchange takes every view, and the destructor withdraws only the streams it has views of.
    const zirktest::CommandTimeoutSet patient(zirktest::kPatientCommandTimeout);
    // EyeImage is mapped before the session registers it later.
    fake.mappingName(EZKL_DataType::EyeImage);
    Zirk_Headset* headset = create(kAllStreams);
    ASSERT_NE(headset, nullptr);
    ASSERT_TRUE(streamsMapped(objectOf(headset)));

    fake.editRecord<SZKL_GazeRecord>(EZKL_DataType::Gaze, [](SZKL_GazeRecord& r) {
        // Both eyes share the record's id and timestamp. The interface gives the timestamp
        // multiplied by 1000: 1234 becomes 1234000.
        r.id = 4711;
        r.timestamp = 1234;
        const float left[3] = {0.1f, 0.2f, 0.97f};
        const float right[3] = {-0.3f, 0.1f, 0.95f};
        std::copy(left, left + 3, r.left.gazeVector);
        std::copy(right, right + 3, r.right.gazeVector);
    });
    Zirk_GazeVector left{};
    Zirk_GazeVector right{};
    ASSERT_EQ(answered([&] { return zirk_Headset_getGazeVectors(headset, &left, &right); }), Zirk_ErrorCode_None);
    EXPECT_EQ(left.id, 4711u);
    EXPECT_EQ(left.timestamp, 1234000u);
    EXPECT_EQ(right.id, 4711u);
    EXPECT_FLOAT_EQ(left.vector.x, 0.1f);
    EXPECT_FLOAT_EQ(left.vector.y, 0.2f);
    EXPECT_FLOAT_EQ(left.vector.z, 0.97f);
    EXPECT_FLOAT_EQ(right.vector.x, -0.3f);
    EXPECT_FLOAT_EQ(right.vector.y, 0.1f);
    EXPECT_FLOAT_EQ(right.vector.z, 0.95f);

    fake.editRecord<SZKL_PoseRecord>(EZKL_DataType::Position, [](SZKL_PoseRecord& r) {
        r.id = 99;
        r.timestamp = 5555;
        SZKL_PoseEntry& head = r.entries[0];
        // A unit quaternion (0.36 + 0.64 = 1); only y and w, the nonzero parts, are checked.
        const float orientation[4] = {0.0f, 0.6f, 0.0f, 0.8f};
        const float position[3] = {0.1f, 1.6f, -0.3f};
        std::copy(orientation, orientation + 4, head.orientation);
        std::copy(position, position + 3, head.position);
        head.tracked = 1;
    });
    Zirk_Pose pose{};
    ASSERT_EQ(answered([&] { return zirk_Headset_getLatestPose(headset, &pose); }), Zirk_ErrorCode_None);
    EXPECT_EQ(pose.id, 99u);
    // Unlike gaze, the pose timestamp comes through unscaled: 5555 stays 5555.
    EXPECT_EQ(pose.timestamp, 5555u);
    EXPECT_FLOAT_EQ(pose.orientation.y, 0.6f);
    EXPECT_FLOAT_EQ(pose.orientation.w, 0.8f);
    EXPECT_FLOAT_EQ(pose.position.x, 0.1f);
    EXPECT_FLOAT_EQ(pose.position.y, 1.6f);
    EXPECT_FLOAT_EQ(pose.position.z, -0.3f);

    Zirk_Versions versions{};
    ASSERT_EQ(answered([&] { return zirk_Headset_getSoftwareVersions(headset, &versions); }), Zirk_ErrorCode_None);
    // The client's own version numbers, compared as one list so a failure shows all four.
    EXPECT_EQ(std::vector<std::int32_t>({versions.clientMajor, versions.clientMinor, versions.clientBuild,
                                         versions.clientProtocol}),
              std::vector<std::int32_t>({0, 16, 1, 18}));
    EXPECT_EQ(std::vector<std::int32_t>({versions.runtimeMajor, versions.runtimeMinor, versions.runtimeBuild}),
              std::vector<std::int32_t>({zirktest::kFakeRuntimeVersion.major, zirktest::kFakeRuntimeVersion.minor,
                                         zirktest::kFakeRuntimeVersion.build}));
    EXPECT_EQ(versions.firmware, static_cast<std::int32_t>(zirktest::kFakeFirmwareVersion));
    EXPECT_EQ(versions.maxFirmware, 51);
    EXPECT_EQ(versions.minFirmware, 40);
    EXPECT_FALSE(versions.tooOldHeadsetConnected);

    Zirk_HeadsetHardwareInfo info{};
    ASSERT_EQ(answered([&] { return zirk_Headset_getHardwareInfo(headset, &info); }), Zirk_ErrorCode_None);
    EXPECT_STREQ(info.serialNumber, zirktest::kFakeSerialNumber);
    EXPECT_STREQ(info.manufacturer, zirktest::kFakeManufacturer);
    EXPECT_STREQ(info.modelName, zirktest::kFakeModelName);

    Zirk_ResearchHeadset* research = researchOf(headset);
    ASSERT_EQ(zirk_ResearchHeadset_registerCapabilities(research, Zirk_ResearchCapabilities_EyeImage),
              Zirk_ErrorCode_None);
    Zirk_BitmapImage image{};
    ASSERT_EQ(answered([&] { return zirk_ResearchHeadset_getImage(research, Zirk_ImageType_StereoEye, &image); }),
              Zirk_ErrorCode_None);
    std::uint64_t frameTime = 0;
    // The first eight bytes of the eye-image record hold the frame time; the image's timestamp is
    // that value times 1000.
    const auto frameTimeBytes = fake.readBytes(EZKL_DataType::EyeImage, 0, sizeof frameTime);
    std::memcpy(&frameTime, frameTimeBytes.data(), sizeof frameTime);
    EXPECT_EQ(image.type, Zirk_ImageType_StereoEye);
    EXPECT_EQ(image.timestamp, frameTime * 1000);
    ASSERT_EQ(image.image.length, Zirk::kEyeImageBytes);
    ASSERT_NE(image.image.data, nullptr);
    // "BM" are the two bytes a BMP file starts with, so the data begins with a bitmap header.
    EXPECT_EQ(std::string(static_cast<const char*>(image.image.data), 2), "BM");

    Zirk_ResearchGaze gaze{};
    ASSERT_EQ(answered([&] { return zirk_ResearchHeadset_getGaze(research, &gaze); }), Zirk_ErrorCode_None);
    EXPECT_EQ(gaze.id, 4711u);
    EXPECT_EQ(gaze.timestamp, 1234000u);
    EXPECT_FLOAT_EQ(gaze.iod, 0.063f);
    EXPECT_FLOAT_EQ(gaze.ipd, 0.062f);

    // The destructor withdraws only streams that have views, so the views must be in place right
    // before the destroy.
    ASSERT_TRUE(streamsMapped(objectOf(headset)));
    const std::size_t mark = fake.received().size();
    EXPECT_EQ(zirk_Headset_destroy(headset), Zirk_ErrorCode_None);
    EXPECT_EQ(log.linesStartingWith("Destroying ZKLHeadset object ("), 1u);
    // Every stream the session held is withdrawn.
    EXPECT_TRUE(fake.waitUntil([&](const std::vector<zirktest::ReceivedCommand>& all) {
        std::set<int> stopped;
        for (std::size_t i = mark; i < all.size(); ++i)
            if (all[i].op() == Command::STOPDATA) stopped.insert(all[i].command.datatype());
        const std::set<int> held = {0, 1, 2, 3, 4};
        return std::includes(stopped.begin(), stopped.end(), held.begin(), held.end());
    }));
}

// --- Many threads

TEST_F(Api, CallsOnOneHandleRunWhileOtherHeadsetsComeAndGo) {
    Zirk_Headset* shared = create(kAllStreams);
    ASSERT_NE(shared, nullptr);
    ASSERT_TRUE(streamsMapped(objectOf(shared)));
    // Taken once before the threads start; each reader compares every later request with this
    // value.
    Zirk_ResearchHeadset* research = researchOf(shared);

    std::mutex mutex;
    std::vector<std::string> unexpected;
    // 7 is what any call gives for a moment after a missed deadline on a loaded machine.
    auto fail = [&](std::string what) {
        std::lock_guard<std::mutex> lock(mutex);
        unexpected.push_back(std::move(what));
    };
    // None and 7 are accepted; any other code is recorded with the call's name.
    auto note = [&](const char* what, Zirk_ErrorCode code) {
        if (code != Zirk_ErrorCode_None && code != Zirk_ErrorCode_Connect_NotConnected)
            fail(std::string(what) + " gave " + std::to_string(code));
    };

    std::atomic<bool> churning{true};
    // A do-while, so each reader makes at least one full pass even if the churners finish first. A
    // null right output is allowed here.
    auto reader = [&] {
        do {
            bool ready = false;
            Zirk_GazeVector left{};
            Zirk_Pose pose{};
            Zirk_ResearchGaze gaze{};
            Zirk_ResearchHeadset* again = nullptr;
            note("isHardwareReady", zirk_Headset_isHardwareReady(shared, &ready));
            note("getGazeVectors", zirk_Headset_getGazeVectors(shared, &left, nullptr));
            note("getLatestPose", zirk_Headset_getLatestPose(shared, &pose));
            note("getResearchHeadset", zirk_Headset_getResearchHeadset(shared, Zirk_ResearchCapabilities_None, &again));
            if (again != research) fail("getResearchHeadset gave another value");
            note("getGaze", zirk_ResearchHeadset_getGaze(research, &gaze));
        } while (churning.load());
    };
    // Each churner makes and destroys five headsets of its own while readers use `shared`, so
    // registry changes overlap calls on a live handle.
    auto churner = [&] {
        for (int round = 0; round < 5; ++round) {
            Zirk_Headset* own = nullptr;
            note("createHeadset", zirk_createHeadset(Zirk_ClientCapabilities_Orientation, &own));
            // A failed create was already noted and leaves nothing to destroy.
            if (own == nullptr) continue;
            Zirk_ResearchHeadset* ownResearch = nullptr;
            Zirk_Pose pose{};
            Zirk_ResearchGaze gaze{};
            note("getResearchHeadset (own)",
                 zirk_Headset_getResearchHeadset(own, Zirk_ResearchCapabilities_None, &ownResearch));
            note("getLatestPose (own)", zirk_Headset_getLatestPose(own, &pose));
            // The handle was requested with no capabilities, so research gaze must give
            // NotRegistered, never None or 7.
            const Zirk_ErrorCode unregistered = zirk_ResearchHeadset_getGaze(ownResearch, &gaze);
            if (unregistered != Zirk_ErrorCode_API_NotRegistered)
                fail("getGaze (own) gave " + std::to_string(unregistered));
            note("destroy", zirk_Headset_destroy(own));
        }
    };

    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) readers.emplace_back(reader);
    std::vector<std::thread> churners;
    for (int i = 0; i < 2; ++i) churners.emplace_back(churner);
    // Churners are joined before the flag is cleared, so the readers run for the whole churn.
    for (auto& thread : churners) thread.join();
    churning = false;
    for (auto& thread : readers) thread.join();

    EXPECT_THAT(unexpected, IsEmpty());
    bool connected = false;
    // After the churn the shared handle still answers, and the hardware is reported connected.
    EXPECT_EQ(answered([&] { return zirk_Headset_isHardwareConnected(shared, &connected); }), Zirk_ErrorCode_None);
    EXPECT_TRUE(connected);
}

}  // namespace
