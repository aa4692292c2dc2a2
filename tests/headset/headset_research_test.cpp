// The research side of the headset against a fake runtime service: image streams switched on and off by
// research capabilities, camera images copied into the headset's own buffers and checked for torn copies,
// and the wait for the next eye-camera frame on the event the service names.
#include "HeadsetWithFakeService.h"

#include "RuntimeCommon/EnumText.h"
#include "platform/TestControl.h"
#include "support/ControlsRestored.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <new>
#include <optional>
#include <ostream>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

// --- A way to make one allocation fail

namespace {
// An allocation of exactly this many bytes on this thread throws (0: none does). The image buffers are
// the only allocations of their sizes.
thread_local std::size_t failingAllocationSize = 0;

// Throws std::bad_alloc for the one armed size before calling malloc, which lets a test fail
// exactly the image buffer's allocation. Any other size is passed to malloc, with a request for 1
// byte when size is 0 so that a zero-size new still gets a distinct pointer. It throws when malloc
// returns null, as operator new must.
void* allocate(std::size_t size) {
    // Size 0 is never armed, so a failingAllocationSize of 0 disarms the check. Because the
    // variable is thread_local, only allocations on the thread that set it can fail; the tests arm
    // it on the test thread and call the getter there directly.
    if (size != 0 && size == failingAllocationSize) throw std::bad_alloc();
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
}  // namespace

// Every non-aligned form is replaced, so that the sanitizers' allocators see malloc and free paired.
void* operator new(std::size_t size) { return allocate(size); }
// The array form goes through the same armed check, so the failure can be injected whichever form
// allocates the buffer.
void* operator new[](std::size_t size) { return allocate(size); }
// The nothrow form turns any bad_alloc, the armed one included, into a null return, as the nothrow
// contract requires.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
// Forwards to the scalar nothrow form so that both nothrow forms behave the same way.
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Each delete form calls free, because each new form above gets its memory from malloc.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
// The sized forms ignore the size; free needs only the pointer.
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zirktest::Command;
using zirktest::Reply;

constexpr EZKL_DataType kGaze = EZKL_DataType::Gaze;
constexpr EZKL_DataType kEyeImage = EZKL_DataType::EyeImage;
constexpr EZKL_DataType kPositionImage = EZKL_DataType::PositionImage;

// Puts the process id into a name the fake never creates, so parallel test processes cannot
// collide on it. It is deterministic: the NoSuchEvent case calls it twice with "Event" and
// compares the two results.
std::string noSuchName(const std::string& what) {
    return "Local\\ZirkResearchTestNoSuch" + what + "-" + std::to_string(::getpid());
}

// Sets up the headset and the fake service but leaves Initialise to each test, so that some cases
// can run against a headset that was never initialised.
class Research : public zirktest::HeadsetWithFakeService {
protected:
    void SetUp() override {
        HeadsetWithFakeService::SetUp();
        // Made now rather than while a request waits for them: a service slowed by a sanitizer could
        // otherwise miss the request's deadline filling a large record.
        fake.mappingName(kEyeImage);
        fake.mappingName(kPositionImage);
    }

    // Exchanges wait patiently from here on: a missed one would take the views and the eye-frame event
    // between a test's steps. Tests about a lost connection lose it on purpose with the short deadline.
    void initialise(Zirk_ClientCapabilities capabilities = Zirk_ClientCapabilities_None) {
        // Set before Initialise, so that Initialise's own exchanges and the syncs after it already
        // use the patient deadline.
        commandTimeout.patient();
        ASSERT_EQ(headset->Initialise(capabilities), EZKL_ErrorCode::None);
        // Ensures every wanted stream has its view before the test starts to change things.
        ASSERT_TRUE(streamsMapped());
    }

    // Collects the log lines at exactly this level whose text begins with start; rfind with
    // position 0 is a prefix test. An empty start matches every line at the level, and the tests
    // use that to count all Error lines.
    std::vector<std::string> linesAt(LogSeverity level, const std::string& start) const {
        std::vector<std::string> found;
        for (const auto& line : log.lines())
            if (line.level == level && line.text.rfind(start, 0) == 0) found.push_back(line.text);
        return found;
    }

    // On a loaded machine an exchange (the heartbeat's too) can miss its deadline. That drops the views and
    // the eye-frame event as any lost connection does, and the next syncs ask again for what was dropped;
    // the views were mapped, so the loss is logged.
    bool connectionWasLost() const { return linesContaining("cleared shared mem due to lost connection") > 0; }
};

// --- Registering and withdrawing research capabilities

struct DataCommand {
    // Only the operation and the numeric data type of each command are kept, so the expected lists
    // in the cases compare on just these two.
    Command::Operation op;
    int type;
};

// Keeps the commands in the order they were sent, one entry for each.
std::vector<DataCommand> commandsOf(const std::vector<Command>& commands) {
    std::vector<DataCommand> found;
    for (const Command& command : commands) found.push_back({command.op(), command.datatype()});
    return found;
}

// Needed by EXPECT_EQ on vectors of DataCommand; two entries are equal when both fields match.
bool operator==(const DataCommand& a, const DataCommand& b) { return a.op == b.op && a.type == b.type; }
// Makes failures readable; any operation other than request or stop prints as "other".
void PrintTo(const DataCommand& c, std::ostream* out) {
    *out << (c.op == Command::REQUESTDATA ? "REQUESTDATA " : c.op == Command::STOPDATA ? "STOPDATA " : "other ")
         << c.type;
}

// The exact warning texts for a capability that is already present or is absent. The test also
// counts them through the shared middle of each text.
const std::string kReAddedEyeImage = "Re-added existing registration: EZKL_ResearchCapabilities(1, EyeImage)";
const std::string kReAddedPositionImage =
    "Re-added existing registration: EZKL_ResearchCapabilities(2, PositionImage)";
const std::string kAbsentEyeImage =
    "Attempted to remove nonexistant registration: EZKL_ResearchCapabilities(1, EyeImage)";
const std::string kAbsentPositionImage =
    "Attempted to remove nonexistant registration: EZKL_ResearchCapabilities(2, PositionImage)";

struct CapabilityCase {
    const char* name;
    // Zirk_ResearchCapabilities_None skips the step that registers these first.
    Zirk_ResearchCapabilities before;  // registered first
    bool add;                          // RegisterCapabilities, else UnregisterCapabilities
    Zirk_ResearchCapabilities capabilities;
    // The data commands expected after the mark, in order; they are checked only when no
    // connection loss was logged.
    std::vector<DataCommand> sent;
    // Each of these must be logged, and the total of re-added and nonexistant lines must equal the
    // list's size, so an extra warning also fails the test.
    std::vector<std::string> warnings;
    bool eyeImage, positionImage;  // registered and mapped afterwards
};

void PrintTo(const CapabilityCase& c, std::ostream* out) { *out << c.name; }

class CapabilityChange : public Research, public ::testing::WithParamInterface<CapabilityCase> {};

TEST_P(CapabilityChange, SendsWhatChangedAndWarnsAboutTheRest) {
    const CapabilityCase& c = GetParam();
    initialise();
    if (c.before != Zirk_ResearchCapabilities_None) {
        ASSERT_EQ(headset->RegisterCapabilities(c.before), EZKL_ErrorCode::None);
        ASSERT_TRUE(streamsMapped());
    }
    // Clearing the log and taking the mark after the setup's registration keeps that step's
    // warnings and commands out of the counts.
    log.clear();
    const std::size_t mark = fake.received().size();

    const EZKL_ErrorCode result =
        c.add ? headset->RegisterCapabilities(c.capabilities) : headset->UnregisterCapabilities(c.capabilities);

    EXPECT_EQ(result, EZKL_ErrorCode::None);
    for (const std::string& warning : c.warnings) EXPECT_TRUE(logged(LogSeverity::Warning, warning)) << warning;
    // Counts both warning kinds together, so a warning that was logged but not listed is caught as
    // well.
    EXPECT_EQ(linesContaining("Re-added existing registration") + linesContaining("nonexistant registration"),
              c.warnings.size());
    for (auto [type, wanted] : {std::pair{kEyeImage, c.eyeImage}, std::pair{kPositionImage, c.positionImage}}) {
        SCOPED_TRACE(toString(type));
        EXPECT_EQ(headset->isRegistered(type), wanted);
        // Only an unwanted stream is checked for having no view; the views of wanted streams are
        // covered by the streamsMapped check below.
        if (!wanted) {
            EXPECT_EQ(headset->mappedName(type), "");
        }
    }
    EXPECT_TRUE(headset->isRegistered(EZKL_DataType::HeadsetState));
    EXPECT_TRUE(streamsMapped());
    // After a lost connection the following syncs ask again for the dropped views and add commands
    // of their own, so the exact list can only be compared when no loss was logged.
    if (!connectionWasLost()) {
        EXPECT_EQ(commandsOf(dataCommands(mark)), c.sent);
    }
}

constexpr Zirk_ResearchCapabilities kEye = Zirk_ResearchCapabilities_EyeImage;
constexpr Zirk_ResearchCapabilities kPosition = Zirk_ResearchCapabilities_PositionImage;
// The two research bits ORed together, for the cases that register or withdraw both.
constexpr Zirk_ResearchCapabilities kBoth = kEye | kPosition;
// Bits outside the research table, among them the client capabilities' Position bit.
constexpr Zirk_ResearchCapabilities kOtherBits = 0x4 | 0x10 | 0x40000000;

// In the expected commands, eye images carry datatype 4 and position images carry 6. Unknown bits
// change nothing, whether alone or next to a known bit. Registering None with EyeImage already
// present sends nothing and warns nothing.
INSTANTIATE_TEST_SUITE_P(
    Capabilities, CapabilityChange,
    ::testing::Values(
        CapabilityCase{"RegisterEyeImage", 0, true, kEye, {{Command::REQUESTDATA, 4}}, {}, true, false},
        CapabilityCase{"RegisterPositionImage", 0, true, kPosition, {{Command::REQUESTDATA, 6}}, {}, false, true},
        CapabilityCase{"RegisterBoth", 0, true, kBoth, {{Command::REQUESTDATA, 4}, {Command::REQUESTDATA, 6}}, {},
                       true, true},
        CapabilityCase{"RegisterOtherBitsOnly", 0, true, kOtherBits, {}, {}, false, false},
        CapabilityCase{"RegisterEyeImageAmongOtherBits", 0, true, kEye | kOtherBits, {{Command::REQUESTDATA, 4}}, {},
                       true, false},
        CapabilityCase{"RegisterEyeImageAgain", kEye, true, kEye, {}, {kReAddedEyeImage}, true, false},
        CapabilityCase{"RegisterBothWithEyeImageThere", kEye, true, kBoth, {{Command::REQUESTDATA, 6}},
                       {kReAddedEyeImage}, true, true},
        CapabilityCase{"RegisterBothAgain", kBoth, true, kBoth, {}, {kReAddedEyeImage, kReAddedPositionImage}, true,
                       true},
        CapabilityCase{"RegisterNothing", kEye, true, 0, {}, {}, true, false},
        CapabilityCase{"UnregisterEyeImage", kBoth, false, kEye, {{Command::STOPDATA, 4}}, {}, false, true},
        CapabilityCase{"UnregisterBoth", kBoth, false, kBoth, {{Command::STOPDATA, 4}, {Command::STOPDATA, 6}}, {},
                       false, false},
        CapabilityCase{"UnregisterPositionImageNeverRegistered", 0, false, kPosition, {}, {kAbsentPositionImage},
                       false, false},
        CapabilityCase{"UnregisterBothWithOnlyEyeImageThere", kEye, false, kBoth, {{Command::STOPDATA, 4}},
                       {kAbsentPositionImage}, false, false},
        CapabilityCase{"UnregisterBothNeverRegistered", 0, false, kBoth, {}, {kAbsentEyeImage, kAbsentPositionImage},
                       false, false},
        CapabilityCase{"UnregisterOtherBitsOnly", kBoth, false, kOtherBits, {}, {}, true, true},
        CapabilityCase{"UnregisterNothing", kBoth, false, 0, {}, {}, true, true}),
    [](const auto& tp) { return std::string(tp.param.name); });

// A sync that has nothing to do sends nothing (above); one that has, runs even when no capability changed.
TEST_F(Research, ChangingNoCapabilityStillBringsTheStreamsInStep) {
    initialise();
    // Gaze wanted but unmapped: its request is refused once.
    fake.script(Command::REQUESTDATA, kGaze, Reply::code(1000));
    headset->AddRegistration(kGaze);
    ASSERT_TRUE(logged(LogSeverity::Warning, "Unable to add registration: EZKL_DataType::Gaze: Couldn't register for "
                                             "EZKL_DataType::Gaze data: EZKL_ErrorCode::Data_General"));
    // A sync of the heartbeat that happens to come first maps it just the same.
    EXPECT_EQ(headset->RegisterCapabilities(Zirk_ResearchCapabilities_None), EZKL_ErrorCode::None);
    // A lost connection may have taken the view again, so the mapping is checked only when none
    // was logged.
    if (!connectionWasLost()) {
        EXPECT_NE(headset->mappedName(kGaze), "");
        EXPECT_EQ(headset->mappedName(kGaze), fake.mappingName(kGaze));
    }
    ASSERT_TRUE(streamsMapped());

    // Gaze withdrawn but still mapped: its stop is refused once.
    fake.script(Command::STOPDATA, kGaze, Reply::code(1000));
    headset->RemoveRegistration(kGaze);
    ASSERT_TRUE(logged(LogSeverity::Warning, "Unable to add registration: EZKL_DataType::Gaze: Couldn't deregister "
                                             "for EZKL_DataType::Gaze data: EZKL_ErrorCode::Data_General"));
    // Withdrawing no capability still runs a sync, which sends the stop again; this time it
    // succeeds and closes the view.
    EXPECT_EQ(headset->UnregisterCapabilities(Zirk_ResearchCapabilities_None), EZKL_ErrorCode::None);
    EXPECT_EQ(headset->mappedName(kGaze), "");
    // Passing None touches no capability, so no capability warning may appear.
    EXPECT_EQ(linesContaining("registration: EZKL_ResearchCapabilities"), 0u);
}

TEST_F(Research, ChangesTheServiceRefusesStillReturn0) {
    initialise();
    // A standing refusal, so that every later request for EyeImage, the heartbeat's included, is
    // refused too.
    fake.setDefault(Command::REQUESTDATA, kEyeImage, Reply::code(1000));
    EXPECT_EQ(headset->RegisterCapabilities(kEye), EZKL_ErrorCode::None);
    EXPECT_TRUE(logged(LogSeverity::Warning, "Unable to add registration: EZKL_DataType::EyeImage: Couldn't register "
                                             "for EZKL_DataType::EyeImage data: EZKL_ErrorCode::Data_General"));
    // The registration stays even though the service refused it; only the view is missing.
    EXPECT_TRUE(headset->isRegistered(kEyeImage));
    EXPECT_EQ(headset->mappedName(kEyeImage), "");

    ASSERT_EQ(headset->RegisterCapabilities(kPosition), EZKL_ErrorCode::None);
    // The view may come from a later sync, so the test waits until it appears.
    ASSERT_TRUE(zirktest::eventually([&] { return !headset->mappedName(kPositionImage).empty(); }));
    // A bare error reply; the log shows it reported as Server_General.
    fake.setDefault(Command::STOPDATA, kPositionImage, Reply::error());
    EXPECT_EQ(headset->UnregisterCapabilities(kPosition), EZKL_ErrorCode::None);
    EXPECT_TRUE(logged(LogSeverity::Warning, "Unable to add registration: EZKL_DataType::PositionImage: Couldn't "
                                             "deregister for EZKL_DataType::PositionImage data: "
                                             "EZKL_ErrorCode::Server_General"));
    // The registration is removed even though the stop was refused, and the view stays open until
    // a stop succeeds.
    EXPECT_FALSE(headset->isRegistered(kPositionImage));
    if (!connectionWasLost()) {
        EXPECT_NE(headset->mappedName(kPositionImage), "");
    }
}

TEST_F(Research, ChangesWhileTheServiceIsDownReturn0AndAreMadeWhenItComesBack) {
    initialise();
    ASSERT_EQ(headset->RegisterCapabilities(kPosition), EZKL_ErrorCode::None);
    ASSERT_TRUE(streamsMapped());
    // Short deadline, because with the service stopped each exchange can only time out.
    commandTimeout.product();  // nothing will answer
    fake.stop();
    // Both changes return None with no service, and the registrations change locally right away.
    EXPECT_EQ(headset->RegisterCapabilities(kEye), EZKL_ErrorCode::None);
    EXPECT_EQ(headset->UnregisterCapabilities(kPosition), EZKL_ErrorCode::None);
    EXPECT_TRUE(headset->isRegistered(kEyeImage));
    EXPECT_FALSE(headset->isRegistered(kPositionImage));

    // After the restart the heartbeat's syncs map EyeImage, and PositionImage stays unmapped
    // because it is no longer registered.
    fake.start();
    EXPECT_TRUE(zirktest::eventually([&] { return !headset->mappedName(kEyeImage).empty(); }));
    EXPECT_EQ(headset->mappedName(kPositionImage), "");
}

TEST_F(Research, CapabilitiesRegisteredBeforeInitialiseAreAskedForByIt) {
    // Registering before Initialise only records the wish; the log line and the empty received
    // list show that nothing was sent.
    EXPECT_EQ(headset->RegisterCapabilities(kEye), EZKL_ErrorCode::None);
    // Not initialised: the sync's request ends in 101, which it reports like any refusal, and sends nothing.
    EXPECT_TRUE(logged(LogSeverity::Warning, "Unable to add registration: EZKL_DataType::EyeImage: Couldn't register "
                                             "for EZKL_DataType::EyeImage data: EZKL_ErrorCode::API_InitNotCalled"));
    EXPECT_TRUE(fake.received().empty());

    // Initialise's sync asks for the capability that was registered earlier and maps it.
    initialise();
    EXPECT_EQ(headset->mappedName(kEyeImage), fake.mappingName(kEyeImage));
}

// --- Image reads

struct ImageKind {
    const char* name;
    Zirk_ResearchCapabilities capability;
    EZKL_DataType type;
    // A pointer to the getter for this kind of image, called through ImageReads::get.
    EZKL_ErrorCode (Zirk::ZKLHeadset::*get)(Zirk_BitmapImage*);
    Zirk_ImageType imageType;
    std::size_t imageBytes;   // the record's image field
    // The headset's buffer is allocated at this size, and that is the size the allocation test
    // arms.
    std::size_t recordBytes;  // frameTimeCheck is its last 8 bytes
    const char* operation;    // as the error lines begin
};

const ImageKind kEyeKind{"Eye",
                         kEye,
                         kEyeImage,
                         &Zirk::ZKLHeadset::GetEyeImageData,
                         Zirk_ImageType_StereoEye,
                         Zirk::kEyeImageBytes,
                         Zirk::kEyeImageRecordSize,
                         "GetEyeImageData"};
const ImageKind kPositionKind{"Position",
                              kPosition,
                              kPositionImage,
                              &Zirk::ZKLHeadset::GetPositionImageData,
                              Zirk_ImageType_Position,
                              Zirk::kPositionImageBytes,
                              Zirk::kPositionImageRecordSize,
                              "GetPositionImageData"};

void PrintTo(const ImageKind& kind, std::ostream* out) { *out << kind.name; }

// The offsets are taken from the eye record and asserted equal for the position record, so one set
// of offsets writes into either record.
constexpr std::size_t kFrameTimeAt = offsetof(SZKL_EyeImageRecord, frameTime);
constexpr std::size_t kImageSizeAt = offsetof(SZKL_EyeImageRecord, imageSize);
constexpr std::size_t kImageAt = offsetof(SZKL_EyeImageRecord, image);
static_assert(kFrameTimeAt == offsetof(SZKL_PositionImageRecord, frameTime) &&
              kImageSizeAt == offsetof(SZKL_PositionImageRecord, imageSize) &&
              kImageAt == offsetof(SZKL_PositionImageRecord, image));

// Fills every byte, padding included, with one fixed pattern, so that untouched can detect any
// write to the output.
Zirk_BitmapImage sentinelImage() {
    Zirk_BitmapImage image;
    std::memset(&image, 0xA5, sizeof image);
    return image;
}

// Compares the whole struct bytewise against a fresh sentinel.
bool untouched(const Zirk_BitmapImage& image) {
    const Zirk_BitmapImage sentinel = sentinelImage();
    return std::memcmp(&image, &sentinel, sizeof image) == 0;
}

class ImageReads : public Research {
protected:
    // Calls the kind's getter through its pointer-to-member on the fixture's headset.
    EZKL_ErrorCode get(const ImageKind& kind, Zirk_BitmapImage* image) { return (headset.get()->*kind.get)(image); }

    // Registers the capability and asserts that all wanted streams, this one included, have views.
    void registerAndMap(const ImageKind& kind) {
        ASSERT_EQ(headset->RegisterCapabilities(kind.capability), EZKL_ErrorCode::None);
        ASSERT_TRUE(streamsMapped());
    }

    // Writes frameTime at its offset and frameTimeCheck into the record's last 8 bytes. Equal
    // values mark a finished write; setTimes(kind, 20, 19) makes a torn one.
    void setTimes(const ImageKind& kind, std::uint64_t frameTime, std::uint64_t frameTimeCheck) {
        fake.writeBytes(kind.type, kFrameTimeAt, &frameTime, sizeof frameTime);
        fake.writeBytes(kind.type, kind.recordBytes - sizeof frameTimeCheck, &frameTimeCheck, sizeof frameTimeCheck);
    }
    // imageSize is a 32-bit field, so the largest size the cases can write is 0xFFFFFFFF.
    void setImageSize(const ImageKind& kind, std::uint32_t size) {
        fake.writeBytes(kind.type, kImageSizeAt, &size, sizeof size);
    }
    // Reads the image bytes straight from the fake's mapping, for comparison with what the headset
    // copied.
    std::vector<std::uint8_t> serviceImage(const ImageKind& kind, std::size_t size) {
        return fake.readBytes(kind.type, kImageAt, size);
    }
    // The bytes that the result's data pointer and length describe.
    static std::vector<std::uint8_t> bytesOf(const Zirk_BitmapImage& image) {
        const auto* data = static_cast<const std::uint8_t*>(image.image.data);
        return std::vector<std::uint8_t>(data, data + image.image.length);
    }
};

// What the operation checks, in order, and where it stops.
enum class Stream {
    Absent,     // never registered
    Requested,  // registered before Initialise, which is never called
    // Registered after Initialise and given a view.
    Mapped,
    Refused,    // registered; the service refuses it, so there is no view
    Withdrawn,  // unregistered; the service refused the stop, so the view stays
};

struct ReadCase {
    const char* name;
    bool initialised;
    Stream stream;
    bool nullOutput;
    std::int32_t recordError;
    // Written as frameTime 7 and frameTimeCheck 8; untorn records get 7 for both.
    bool torn;  // frameTime and frameTimeCheck differ in every copy
    std::optional<std::uint64_t> imageSize;  // the service's default: the whole field
    EZKL_ErrorCode expected;
    std::size_t errorLines;  // at Error, beginning with the operation's name
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class ImageReadChecks : public ImageReads,
                        public ::testing::WithParamInterface<std::tuple<ImageKind, ReadCase>> {};

TEST_P(ImageReadChecks, StopAtTheFirstThatFailsAndLeaveTheOutputAlone) {
    const auto& [kind, c] = GetParam();
    // A Requested stream is registered before Initialise, so its request happens while the headset
    // is uninitialised.
    if (c.stream == Stream::Requested) {
        ASSERT_EQ(headset->RegisterCapabilities(kind.capability), EZKL_ErrorCode::None);
    }
    if (c.initialised) initialise();
    switch (c.stream) {
    case Stream::Absent:
    case Stream::Requested: break;
    case Stream::Mapped: registerAndMap(kind); break;
    case Stream::Refused:
        // A standing refusal keeps the stream registered but without a view through later syncs as
        // well.
        fake.setDefault(Command::REQUESTDATA, kind.type, Reply::code(1000));
        ASSERT_EQ(headset->RegisterCapabilities(kind.capability), EZKL_ErrorCode::None);
        break;
    case Stream::Withdrawn:
        fake.setDefault(Command::STOPDATA, kind.type, Reply::code(1000));
        // A refusal that came too late has dropped the views with the connection: once more.
        ASSERT_TRUE(zirktest::eventually([&] {
            // Registers, then withdraws under the standing refusal of stops; the loop repeats
            // until a view survives the withdrawal.
            registerAndMap(kind);
            EXPECT_EQ(headset->UnregisterCapabilities(kind.capability), EZKL_ErrorCode::None);
            return !headset->mappedName(kind.type).empty();
        }));
        break;
    }
    // The record error is written after the mapping exists, into the mapping the headset reads.
    if (c.recordError != 0) fake.setRecordError(kind.type, c.recordError);
    setTimes(kind, 7, c.torn ? 8 : 7);
    if (c.imageSize) setImageSize(kind, static_cast<std::uint32_t>(*c.imageSize));
    log.clear();

    // Starts from the sentinel so that any write to the output on a failing path is detected.
    Zirk_BitmapImage image = sentinelImage();
    EXPECT_EQ(get(kind, c.nullOutput ? nullptr : &image), c.expected);

    if (c.expected == EZKL_ErrorCode::None) {
        // frameTime 7 gives timestamp 7000; the same factor turns 20 into 20000 and 8 into 8000 in
        // the tests below.
        EXPECT_EQ(image.timestamp, 7000u);
        EXPECT_EQ(image.type, kind.imageType);
        // Reports the written size when a case sets one, and otherwise the whole field, which is
        // the service's default.
        EXPECT_EQ(image.image.length, c.imageSize.value_or(kind.imageBytes));
        EXPECT_NE(image.image.data, nullptr);
    } else {
        EXPECT_TRUE(untouched(image));
    }
    // Counts the Error lines that begin with the operation's name and a colon; only the
    // oversized-image cases expect one.
    EXPECT_EQ(linesAt(LogSeverity::Error, kind.operation + std::string(": ")).size(), c.errorLines);
}

constexpr std::uint64_t kEyeField = Zirk::kEyeImageBytes;
constexpr std::uint64_t kPositionField = Zirk::kPositionImageBytes;

// Builds the same cases for each kind, with that kind's field size put in; for the eye,
// "oversized" means kEyeField + 1. The outcomes give the order of the checks. A null output fails
// first, even before Initialise. Then come Initialise, registration (even with a view still open),
// the view, the record's error (which wins over a torn copy or an oversized image), the torn copy
// (no log line), and finally the size (one Error line).
std::vector<std::tuple<ImageKind, ReadCase>> readChecks() {
    using E = EZKL_ErrorCode;
    const auto cases = [](std::uint64_t field) {
        return std::vector<ReadCase>{
            {"NullOutputBeforeInitialise", false, Stream::Absent, true, 0, false, {}, E::API_NullOutPointersOnly, 0},
            {"BeforeInitialise", false, Stream::Absent, false, 0, false, {}, E::API_InitNotCalled, 0},
            {"RegisteredBeforeInitialise", false, Stream::Requested, false, 0, false, {}, E::API_InitNotCalled, 0},
            {"NullOutputUnregistered", true, Stream::Absent, true, 0, false, {}, E::API_NullOutPointersOnly, 0},
            {"NullOutputTorn", true, Stream::Mapped, true, 0, true, {}, E::API_NullOutPointersOnly, 0},
            {"NullOutputRecordError", true, Stream::Mapped, true, 1000, false, {}, E::API_NullOutPointersOnly, 0},
            {"Unregistered", true, Stream::Absent, false, 0, false, {}, E::API_NotRegistered, 0},
            {"UnregisteredWithTheViewStillOpen", true, Stream::Withdrawn, false, 0, false, {}, E::API_NotRegistered, 0},
            {"RegisteredWithoutView", true, Stream::Refused, false, 0, false, {}, E::Connect_NotConnected, 0},
            {"RecordError", true, Stream::Mapped, false, 1000, false, {}, E::Data_General, 0},
            {"RecordErrorInATornRecord", true, Stream::Mapped, false, 3003, true, {}, E::Server_DataCreationError, 0},
            {"RecordErrorWithAnOversizedImage", true, Stream::Mapped, false, 1000, false, field + 1, E::Data_General,
             0},
            {"TornInEveryCopy", true, Stream::Mapped, false, 0, true, {}, E::Data_UnreadableNotFound, 0},
            {"ImageOneByteLongerThanItsField", true, Stream::Mapped, false, 0, false, field + 1,
             E::Data_UnreadableNotFound, 1},
            {"ImageOfTheLargestSize", true, Stream::Mapped, false, 0, false, 0xFFFFFFFFu, E::Data_UnreadableNotFound,
             1},
            {"ImageFillingItsField", true, Stream::Mapped, false, 0, false, field, E::None, 0},
            {"ImageOfOneByte", true, Stream::Mapped, false, 0, false, 1, E::None, 0},
            {"EmptyImage", true, Stream::Mapped, false, 0, false, 0, E::None, 0},
        };
    };
    std::vector<std::tuple<ImageKind, ReadCase>> all;
    // Eye cases first, then position cases, so the generated names read as Eye_... and
    // Position_....
    for (const ReadCase& c : cases(kEyeField)) all.emplace_back(kEyeKind, c);
    for (const ReadCase& c : cases(kPositionField)) all.emplace_back(kPositionKind, c);
    return all;
}

// Test names join the kind and the case, as in Eye_TornInEveryCopy.
INSTANTIATE_TEST_SUITE_P(Checks, ImageReadChecks, ::testing::ValuesIn(readChecks()), [](const auto& tp) {
    return std::string(std::get<0>(tp.param).name) + "_" + std::get<1>(tp.param).name;
});

class ImageRead : public ImageReads, public ::testing::WithParamInterface<ImageKind> {};

TEST_P(ImageRead, AConsistentRecordGivesTheWholeImageFromTheHeadsetsOwnCopy) {
    const ImageKind& kind = GetParam();
    initialise();
    registerAndMap(kind);
    setTimes(kind, 7, 7);
    setImageSize(kind, static_cast<std::uint32_t>(kind.imageBytes));
    // Marks at both ends of the field, to see that all of it is copied.
    const std::uint8_t last = 0x5A;
    fake.writeBytes(kind.type, kImageAt + kind.imageBytes - 1, &last, 1);
    const std::vector<std::uint8_t> served = serviceImage(kind, kind.imageBytes);
    // The fake's image starts with these two bytes, which the later overwrite replaces.
    ASSERT_EQ(served[0], 'B');
    ASSERT_EQ(served[1], 'M');

    Zirk_BitmapImage first = sentinelImage();
    ASSERT_EQ(get(kind, &first), EZKL_ErrorCode::None);
    EXPECT_EQ(first.timestamp, 7000u);
    EXPECT_EQ(first.type, kind.imageType);
    ASSERT_EQ(first.image.length, kind.imageBytes);
    // The copy must match the service's bytes exactly, across the whole field.
    EXPECT_TRUE(bytesOf(first) == served) << "the image differs from the service's";

    // A copy, not the view: the service's next frame shows only in the next request, in the same place.
    setTimes(kind, 8, 8);
    const std::uint8_t changed[2] = {'X', 'Y'};
    fake.writeBytes(kind.type, kImageAt, changed, sizeof changed);
    const auto* bytes = static_cast<const std::uint8_t*>(first.image.data);
    EXPECT_EQ(bytes[0], 'B');
    EXPECT_EQ(bytes[1], 'M');

    Zirk_BitmapImage second = sentinelImage();
    ASSERT_EQ(get(kind, &second), EZKL_ErrorCode::None);
    EXPECT_EQ(second.timestamp, 8000u);
    // The second request refills the same buffer, so the first result's pointer now shows the new
    // bytes.
    EXPECT_EQ(second.image.data, first.image.data);
    EXPECT_EQ(bytes[0], 'X');
    EXPECT_EQ(bytes[1], 'Y');
    // The mark at the end survives because the second copy again covers the whole field.
    EXPECT_EQ(bytes[kind.imageBytes - 1], last);
}

TEST_P(ImageRead, ATornRecordIsReadOnceTheServiceHasFinishedIt) {
    const ImageKind& kind = GetParam();
    initialise();
    registerAndMap(kind);
    Zirk_BitmapImage earlier = sentinelImage();
    // An earlier successful read gives the buffer's address, which the later checks inspect.
    ASSERT_EQ(get(kind, &earlier), EZKL_ErrorCode::None);

    const std::uint8_t mark = 'T';
    fake.writeBytes(kind.type, kImageAt, &mark, 1);
    // frameTime 20 and frameTimeCheck 19 make every copy torn while the mark sits in the image.
    setTimes(kind, 20, 19);
    Zirk_BitmapImage image = sentinelImage();
    // A torn record fails without logging and leaves the output untouched.
    ASSERT_EQ(get(kind, &image), EZKL_ErrorCode::Data_UnreadableNotFound);
    EXPECT_TRUE(untouched(image));
    EXPECT_EQ(linesAt(LogSeverity::Error, "").size(), 0u);
    // The buffer holds the discarded copy, as an earlier result shows.
    EXPECT_EQ(static_cast<const std::uint8_t*>(earlier.image.data)[0], mark);

    // The service finishes its write.
    setTimes(kind, 20, 20);
    // Once the two times match, the same request succeeds in the same buffer.
    ASSERT_EQ(get(kind, &image), EZKL_ErrorCode::None);
    EXPECT_EQ(image.timestamp, 20000u);
    EXPECT_EQ(image.image.data, earlier.image.data);
}

TEST_P(ImageRead, AFailingBufferAllocationGives9000AndIsTriedAgainNextTime) {
    const ImageKind& kind = GetParam();
    // The buffer comes before every check, even that of the output.
    failingAllocationSize = kind.recordBytes;
    // With a null output, the result shows that the allocation comes first: UnknownError instead
    // of API_NullOutPointersOnly.
    const EZKL_ErrorCode failed = get(kind, nullptr);
    failingAllocationSize = 0;
    EXPECT_EQ(failed, EZKL_ErrorCode::UnknownError);
    EXPECT_TRUE(logged(LogSeverity::Error, kind.operation + std::string(": std::bad_alloc")));

    // Disarmed, the second call allocates the buffer and then reaches the null-output check.
    EXPECT_EQ(get(kind, nullptr), EZKL_ErrorCode::API_NullOutPointersOnly);
    // Made once and kept: no further allocation that could fail.
    failingAllocationSize = kind.recordBytes;
    Zirk_BitmapImage image = sentinelImage();
    // Armed again, the call still gets through to the Initialise check, so no allocation of that
    // size was attempted.
    const EZKL_ErrorCode kept = get(kind, &image);
    failingAllocationSize = 0;
    EXPECT_EQ(kept, EZKL_ErrorCode::API_InitNotCalled);
    EXPECT_TRUE(untouched(image));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ImageRead, ::testing::Values(kEyeKind, kPositionKind),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(ImageReads, EachKindOfImageHasItsOwnBuffer) {
    initialise();
    registerAndMap(kEyeKind);
    registerAndMap(kPositionKind);
    const std::uint8_t eyeMark = 'E', positionMark = 'P';
    // Different marks at the same offset in each record show which record each result was copied
    // from.
    fake.writeBytes(kEyeImage, kImageAt + 2, &eyeMark, 1);
    fake.writeBytes(kPositionImage, kImageAt + 2, &positionMark, 1);

    Zirk_BitmapImage eye = sentinelImage(), position = sentinelImage();
    ASSERT_EQ(get(kEyeKind, &eye), EZKL_ErrorCode::None);
    ASSERT_EQ(get(kPositionKind, &position), EZKL_ErrorCode::None);
    // Distinct data pointers show that each kind of image is copied into its own buffer.
    EXPECT_NE(eye.image.data, position.image.data);
    EXPECT_EQ(static_cast<const std::uint8_t*>(eye.image.data)[2], eyeMark);
    EXPECT_EQ(static_cast<const std::uint8_t*>(position.image.data)[2], positionMark);
    EXPECT_EQ(eye.image.length, Zirk::kEyeImageBytes);
    EXPECT_EQ(position.image.length, Zirk::kPositionImageBytes);
}

// Each request writes the buffer its kind's results point into; the thread sanitizer sees any overlap.
TEST_F(ImageReads, ThreadsReadingImagesAtOnceEachGetAWholeResult) {
    initialise();
    registerAndMap(kEyeKind);
    registerAndMap(kPositionKind);
    // Different times and sizes for each kind, so that a result copied from the other kind's
    // buffer fails the comparison.
    setTimes(kEyeKind, 31, 31);
    setTimes(kPositionKind, 32, 32);
    setImageSize(kEyeKind, 1000);
    setImageSize(kPositionKind, 2000);
    Zirk_BitmapImage eye{}, position{};
    // Taken once before the threads start; each later read of the same kind must match these
    // exactly.
    ASSERT_EQ(get(kEyeKind, &eye), EZKL_ErrorCode::None);
    ASSERT_EQ(get(kPositionKind, &position), EZKL_ErrorCode::None);

    // The readers spin until this flag is set, so all four start at about the same moment.
    std::atomic<bool> go{false};
    const auto reader = [&](const ImageKind& kind, const Zirk_BitmapImage& expected) {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 30; ++i) {
            Zirk_BitmapImage image = sentinelImage();
            // A failed ASSERT ends only this reader's lambda; the other threads carry on.
            ASSERT_EQ(get(kind, &image), EZKL_ErrorCode::None);
            EXPECT_EQ(image.timestamp, expected.timestamp);
            EXPECT_EQ(image.type, expected.type);
            EXPECT_EQ(image.image.data, expected.image.data);
            EXPECT_EQ(image.image.length, expected.image.length);
        }
    };
    std::vector<std::thread> readers;
    // Passed through std::cref so that each thread refers to the kinds and expected results
    // without copying them.
    readers.emplace_back(reader, std::cref(kEyeKind), std::cref(eye));
    readers.emplace_back(reader, std::cref(kEyeKind), std::cref(eye));
    readers.emplace_back(reader, std::cref(kPositionKind), std::cref(position));
    readers.emplace_back(reader, std::cref(kPositionKind), std::cref(position));
    go = true;
    for (std::thread& thread : readers) thread.join();
    // Concurrent reads must log no errors at all.
    EXPECT_EQ(linesAt(LogSeverity::Error, "").size(), 0u);
}

// --- The eye-frame wait

class EyeFrameWait : public Research {
protected:
    const zirktest::CountedCalls counting;

    // The number of requests for the eye-frame event location that the fake has received so far.
    std::size_t asks() const { return fake.received(Command::GETEYEFRAMESYNCLOCATION).size(); }

    // The first wait asks for the event; one whose request missed its deadline is made again.
    EZKL_ErrorCode waitPastConnecting() {
        EZKL_ErrorCode result = EZKL_ErrorCode::Connect_NotConnected;
        // Repeats while the wait reports Connect_NotConnected. The result of eventually is
        // ignored, so if the retries run out the last NotConnected is returned.
        zirktest::eventually([&] {
            result = headset->WaitForNextEyeFrame();
            return result != EZKL_ErrorCode::Connect_NotConnected;
        });
        return result;
    }

    // The number of WaitForSingleObject calls counted by the test platform layer; waitWithFrame
    // uses it to tell when a wait is blocking.
    static unsigned long eventWaits() { return win32::testing::callCount("WaitForSingleObject"); }

    // A wait on another thread, with a frame signalled once the wait blocks on the event (its second
    // WaitForSingleObject: the first one only polls). A wait that ends without that frame is made again:
    // its request for the event missed its deadline (7; the connection may still be coming back), or a
    // stalled machine let the 200 ms pass before the signal (130; a wait that never sees a frame gives
    // that every time, so those retries are counted).
    EZKL_ErrorCode waitWithFrame() {
        EZKL_ErrorCode result = EZKL_ErrorCode::API_Timeout;
        int timeouts = 0;
        // Bounded both by ten timeouts and by 30 seconds, so a wait that never sees a frame cannot
        // loop forever.
        const auto giveUp = Clock::now() + 30s;
        while (timeouts < 10 && Clock::now() < giveUp) {
            const unsigned long before = eventWaits();
            auto waiting = std::async(std::launch::async, [this] { return headset->WaitForNextEyeFrame(); });
            // Waits until the second WaitForSingleObject has been made, or until the wait has
            // already returned without blocking.
            zirktest::eventually(
                [&] { return eventWaits() >= before + 2 || waiting.wait_for(0s) == std::future_status::ready; });
            // Signals only when the wait is blocking; a wait that returned early is judged by its
            // result.
            if (eventWaits() >= before + 2) fake.signalEyeFrame();
            result = waiting.get();
            // API_Timeout counts toward the limit, Connect_NotConnected is retried without being
            // counted, and any other result ends the loop. Ten timeouts in a row return
            // API_Timeout.
            if (result == EZKL_ErrorCode::API_Timeout)
                ++timeouts;
            else if (result != EZKL_ErrorCode::Connect_NotConnected)
                break;
        }
        return result;
    }
};

struct NoGazeCase {
    const char* name;
    void (*arrange)(Zirk::ZKLHeadset&);
};

void PrintTo(const NoGazeCase& c, std::ostream* out) { *out << c.name; }

class EyeFrameWaitWithoutGaze : public EyeFrameWait, public ::testing::WithParamInterface<NoGazeCase> {};

TEST_P(EyeFrameWaitWithoutGaze, Gives104AndAsksNothing) {
    GetParam().arrange(*headset);
    ASSERT_TRUE(streamsMapped());
    // Taken before the call so that the check below shows the wait made no platform wait at all.
    const unsigned long waitsBefore = eventWaits();
    EXPECT_EQ(headset->WaitForNextEyeFrame(), EZKL_ErrorCode::API_NotRegistered);
    // Without Gaze the wait asks the service for nothing.
    EXPECT_EQ(asks(), 0u);
    EXPECT_EQ(eventWaits(), waitsBefore);
}

// Without Gaze, even an uninitialised headset reports API_NotRegistered, so the registration check
// comes before the Initialise check; the test below has Gaze wanted and gets API_InitNotCalled.
INSTANTIATE_TEST_SUITE_P(
    Setups, EyeFrameWaitWithoutGaze,
    ::testing::Values(NoGazeCase{"NotInitialised", [](Zirk::ZKLHeadset&) {}},
                      NoGazeCase{"HeadsetStateOnly",
                                 [](Zirk::ZKLHeadset& h) { ASSERT_EQ(h.Initialise(0), EZKL_ErrorCode::None); }},
                      NoGazeCase{"PoseAndImages",
                                 [](Zirk::ZKLHeadset& h) {
                                     // Pose streams and both image streams, with no Gaze among
                                     // them.
                                     ASSERT_EQ(h.Initialise(Zirk_ClientCapabilities_Orientation |
                                                            Zirk_ClientCapabilities_Position),
                                               EZKL_ErrorCode::None);
                                     ASSERT_EQ(h.RegisterCapabilities(kBoth), EZKL_ErrorCode::None);
                                 }},
                      NoGazeCase{"GazeWithdrawn",
                                 [](Zirk::ZKLHeadset& h) {
                                     ASSERT_EQ(h.Initialise(Zirk_ClientCapabilities_Gaze), EZKL_ErrorCode::None);
                                     // Gaze was wanted through Initialise and is then withdrawn,
                                     // so it counts as not registered.
                                     h.RemoveRegistration(kGaze);
                                 }}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(EyeFrameWait, GazeWantedBeforeInitialiseGives101AndSendsNothing) {
    headset->AddRegistration(kGaze);
    EXPECT_EQ(headset->WaitForNextEyeFrame(), EZKL_ErrorCode::API_InitNotCalled);
    // With Gaze wanted but no Initialise, nothing at all reaches the fake.
    EXPECT_TRUE(fake.received().empty());
}

TEST_F(EyeFrameWait, AFrameSignalledDuringTheWaitGives0) {
    initialise(Zirk_ClientCapabilities_Gaze);
    EXPECT_EQ(waitWithFrame(), EZKL_ErrorCode::None);
    // The event is opened by exactly the name the service gave.
    EXPECT_TRUE(logged(LogSeverity::Debug, "Opened sync signal " + fake.eyeFrameEventName()));
    // At least one ask; retries after a missed deadline may add more.
    EXPECT_GE(asks(), 1u);
}

TEST_F(EyeFrameWait, WithoutAFrameTheWaitGivesUpAfter200msWith130) {
    initialise(Zirk_ClientCapabilities_Gaze);
    // The first wait asks for the event and then times out; this keeps the ask out of the measured
    // wait below.
    EXPECT_EQ(waitPastConnecting(), EZKL_ErrorCode::API_Timeout);
    const auto start = Clock::now();
    EXPECT_EQ(headset->WaitForNextEyeFrame(), EZKL_ErrorCode::API_Timeout);
    const auto took = Clock::now() - start;
    // The wait must last at least its 200 ms; the upper bound leaves room for a slow machine.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 10s);
}

TEST_F(EyeFrameWait, AFrameSignalledBeforeTheWaitIsReportedAsMissedAndNotCounted) {
    initialise(Zirk_ClientCapabilities_Gaze);
    ASSERT_EQ(waitWithFrame(), EZKL_ErrorCode::None);
    // Signalled when no wait is running, so the next wait's first poll finds the frame already
    // set.
    fake.signalEyeFrame();
    // That frame is reported as missed, and the wait goes on to time out rather than return None.
    EXPECT_EQ(headset->WaitForNextEyeFrame(), EZKL_ErrorCode::API_Timeout);
    EXPECT_TRUE(logged(LogSeverity::Warning, "Sync signal " + fake.eyeFrameEventName() + " missed one or more syncs."));
}

TEST_F(EyeFrameWait, TheEventIsAskedForOnceAndThenReused) {
    initialise(Zirk_ClientCapabilities_Gaze);
    ASSERT_EQ(waitWithFrame(), EZKL_ErrorCode::None);
    const std::size_t asked = asks();
    // A timeout in between does not drop the event; the waits after it reuse the event they have.
    EXPECT_EQ(headset->WaitForNextEyeFrame(), EZKL_ErrorCode::API_Timeout);
    EXPECT_EQ(waitWithFrame(), EZKL_ErrorCode::None);
    EXPECT_EQ(waitWithFrame(), EZKL_ErrorCode::None);
    // A lost connection drops the event, and the next wait asks again, so the count is compared
    // only when no loss was logged.
    if (!connectionWasLost()) {
        EXPECT_EQ(asks(), asked);
    }
}

// Registrations, views and image buffers stay free while a wait blocks. A call that returned while the
// wait still ran shows it; a machine too slow for that within 200 ms simply tries again.
TEST_F(EyeFrameWait, AWaitHoldsNoLockOfTheHeadset) {
    initialise(Zirk_ClientCapabilities_Gaze);
    ASSERT_EQ(headset->RegisterCapabilities(kEye), EZKL_ErrorCode::None);
    ASSERT_TRUE(streamsMapped());
    ASSERT_EQ(waitWithFrame(), EZKL_ErrorCode::None);
    bool meanwhile = false;
    for (int attempt = 0; attempt < 10 && !meanwhile; ++attempt) {
        const unsigned long before = eventWaits();
        auto waiting = std::async(std::launch::async, [this] { return headset->WaitForNextEyeFrame(); });
        // The second event wait shows that the wait is now blocked on the event.
        ASSERT_TRUE(zirktest::eventually([&] { return eventWaits() >= before + 2; }));
        // These calls take the registration, view and buffer paths while the wait blocks.
        ASSERT_EQ(headset->UnregisterCapabilities(kEye), EZKL_ErrorCode::None);
        ASSERT_EQ(headset->RegisterCapabilities(kEye), EZKL_ErrorCode::None);
        Zirk_BitmapImage image{};
        // Any code other than UnknownError is accepted here; the view may have just been replaced.
        EXPECT_NE(headset->GetEyeImageData(&image), EZKL_ErrorCode::UnknownError);
        // True when the wait was still running after all these calls returned, so they did not
        // wait for it.
        meanwhile = waiting.wait_for(0s) != std::future_status::ready;
        // Ends the blocked wait, so that get below returns.
        fake.signalEyeFrame();
        const EZKL_ErrorCode result = waiting.get();
        EXPECT_TRUE(result == EZKL_ErrorCode::None || result == EZKL_ErrorCode::API_Timeout)
            << zirktest::codeOf(result);
    }
    EXPECT_TRUE(meanwhile);
}

struct LocationCase {
    const char* name;
    // Built from the event name the fake really uses, so the OpenRefused case can answer with a
    // valid name.
    Reply (*reply)(const std::string& eventName);
    bool failOpen;  // the service's name, but opening it fails
    // The code the wait returns; when empty, the wait must throw std::runtime_error with the
    // message given by thrown.
    std::optional<EZKL_ErrorCode> result;
    std::string (*thrown)(const std::string& eventName);
};

void PrintTo(const LocationCase& c, std::ostream* out) { *out << c.name; }

class EyeFrameLocation : public EyeFrameWait, public ::testing::WithParamInterface<LocationCase> {};

TEST_P(EyeFrameLocation, AnswerWithoutAUsableEventFailsAndTheNextWaitAsksAgain) {
    const LocationCase& c = GetParam();
    initialise(Zirk_ClientCapabilities_Gaze);
    const std::string eventName = fake.eyeFrameEventName();
    // A standing reply, so every ask during the retries gets the same answer.
    fake.setDefault(Command::GETEYEFRAMESYNCLOCATION, c.reply(eventName));
    // Makes OpenEventW fail, so even the service's own name cannot be opened.
    if (c.failOpen) win32::testing::failNextCalls("OpenEventW", 5);

    if (c.result) {
        EXPECT_EQ(waitPastConnecting(), *c.result);
    } else {
        EXPECT_EQ(zirktest::messageOf<std::runtime_error>([&] { waitPastConnecting(); }), c.thrown(eventName));
    }
    // No failing case may open the event.
    EXPECT_EQ(linesContaining("Opened sync signal"), 0u);
    // Cleared before the recovery step, so that opening can succeed again.
    win32::testing::clearInjectedFailures();

    // Scripts are cleared, so the default answers give a usable event name again.
    fake.clearScripts();
    const std::size_t asked = asks();
    EXPECT_EQ(waitWithFrame(), EZKL_ErrorCode::None);
    // The failed ask was not kept as a result, so the next wait asks again and succeeds.
    EXPECT_GT(asks(), asked);
}

// Codes the service refuses with become return values; a missing or empty name, an event that does
// not exist, and a refused open are thrown as runtime_error with these messages.
INSTANTIATE_TEST_SUITE_P(
    Answers, EyeFrameLocation,
    ::testing::Values(
        LocationCase{"ServiceError", [](const std::string&) { return Reply::code(1000); }, false,
                     EZKL_ErrorCode::Data_General, nullptr},
        LocationCase{"ErrorWithoutCode", [](const std::string&) { return Reply::error(); }, false,
                     EZKL_ErrorCode::Server_General, nullptr},
        LocationCase{"NoName", [](const std::string&) { return Reply::ok().without("stringData"); }, false, {},
                     [](const std::string&) { return std::string("getframesynclocation missing string data"); }},
        LocationCase{"EmptyName", [](const std::string&) { return Reply::ok().stringData(""); }, false, {},
                     [](const std::string&) { return std::string("invalid location"); }},
        LocationCase{"NoSuchEvent", [](const std::string&) { return Reply::ok().stringData(noSuchName("Event")); },
                     false, {},
                     [](const std::string&) {
                         return "Error opening sync signal " + noSuchName("Event") +
                                ": unable to open: 2 The system cannot find the file specified.";
                     }},
        LocationCase{"OpenRefused", [](const std::string&) { return Reply::ok(); }, true, {},
                     [](const std::string& eventName) {
                         return "Error opening sync signal " + eventName + ": unable to open: 5 Access is denied.";
                     }}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(EyeFrameWait, AFailingWaitThrows) {
    initialise(Zirk_ClientCapabilities_Gaze);
    ASSERT_EQ(waitWithFrame(), EZKL_ErrorCode::None);
    // The first call only polls, and a failed poll is ignored.
    win32::testing::failNextCalls("WaitForSingleObject", 6, 2);
    // The message names the event and the platform error from the failing WaitForSingleObject
    // call.
    EXPECT_EQ(zirktest::messageOf<std::runtime_error>([&] { headset->WaitForNextEyeFrame(); }),
              "Sync signal " + fake.eyeFrameEventName() +
                  " failed to wait: WaitForSingleObject failed: 6 The handle is invalid.");
    win32::testing::clearInjectedFailures();
    // After the injected failures are cleared, the same event is waited on and signalled normally.
    EXPECT_EQ(waitWithFrame(), EZKL_ErrorCode::None);
}

TEST_F(EyeFrameWait, ALostConnectionDropsTheEventAndTheNextWaitAsksAgain) {
    initialise(Zirk_ClientCapabilities_Gaze);
    ASSERT_EQ(waitWithFrame(), EZKL_ErrorCode::None);
    const std::size_t asked = asks();

    // Short deadline, so the dropped reply ends its exchange quickly as a lost connection.
    commandTimeout.product();  // for the dropped reply
    fake.script(Command::RUNTIMEINFO, Reply::drop());
    // The dropped reply makes this command fail, which drops the views and the event.
    ASSERT_EQ(headset->sendCommand(Command::RUNTIMEINFO), EZKL_ErrorCode::Connect_NotConnected);
    EXPECT_EQ(waitWithFrame(), EZKL_ErrorCode::None);
    // The event was dropped with the connection, so the next wait asks for it again.
    EXPECT_GT(asks(), asked);
}

TEST_F(EyeFrameWait, WithTheServiceGoneAWaitGives7UntilItReturns) {
    initialise(Zirk_ClientCapabilities_Gaze);
    ASSERT_EQ(waitWithFrame(), EZKL_ErrorCode::None);
    commandTimeout.product();  // nothing will answer
    fake.stop();
    // Confirms that the connection is lost before the wait is tried.
    ASSERT_EQ(headset->sendCommand(Command::RUNTIMEINFO), EZKL_ErrorCode::Connect_NotConnected);
    const std::size_t asked = asks();
    // The wait reports Connect_NotConnected, and with the service stopped its ask never arrives.
    EXPECT_EQ(headset->WaitForNextEyeFrame(), EZKL_ErrorCode::Connect_NotConnected);
    EXPECT_EQ(asks(), asked);  // nothing arrived

    // After the restart a wait gets the event again and sees the frame.
    fake.start();
    EXPECT_EQ(waitWithFrame(), EZKL_ErrorCode::None);
    EXPECT_GT(asks(), asked);
}

TEST_F(EyeFrameWait, TwoFirstWaitsAtOnceAskOnce) {
    initialise(Zirk_ClientCapabilities_Gaze);
    // A slow answer, so that the second wait comes while the first is still asking.
    fake.setDefault(Command::GETEYEFRAMESYNCLOCATION, Reply::ok().after(20ms));
    std::promise<void> go;
    // A shared_future lets both threads wait on the same start signal.
    std::shared_future<void> start = go.get_future().share();
    const auto wait = [&] {
        start.wait();
        return headset->WaitForNextEyeFrame();
    };
    auto first = std::async(std::launch::async, wait);
    auto second = std::async(std::launch::async, wait);
    go.set_value();
    const EZKL_ErrorCode results[] = {first.get(), second.get()};

    std::size_t unanswered = 0;
    for (EZKL_ErrorCode result : results) {
        EXPECT_TRUE(result == EZKL_ErrorCode::API_Timeout || result == EZKL_ErrorCode::Connect_NotConnected)
            << zirktest::codeOf(result);
        // Counts the waits whose ask missed its deadline.
        unanswered += result == EZKL_ErrorCode::Connect_NotConnected;
    }
    // A wait whose request missed its deadline leaves the asking to the other.
    if (!connectionWasLost()) {
        // Both unanswered gives 2 asks; otherwise one more than the unanswered count, so with none
        // unanswered the two waits share a single ask.
        EXPECT_EQ(asks(), unanswered == 2 ? 2u : unanswered + 1);
    }
}

// The wait holds the event while a lost connection drops the headset's hold on it; the sanitizers see a
// wait on a closed or freed event.
TEST_F(EyeFrameWait, AWaitOutlivesALostConnectionOnAnotherThread) {
    initialise(Zirk_ClientCapabilities_Gaze);
    // Three rounds, each beginning with a wait that sees a frame on a present event.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(waitWithFrame(), EZKL_ErrorCode::None);  // the event is there
        const std::size_t asked = asks();
        const unsigned long before = eventWaits();
        auto waiting = std::async(std::launch::async, [this] { return headset->WaitForNextEyeFrame(); });
        // The second event wait means the wait now holds the event and is blocked on it.
        ASSERT_TRUE(zirktest::eventually([&] { return eventWaits() >= before + 2; }));

        commandTimeout.product();  // for the dropped reply
        fake.script(Command::RUNTIMEINFO, Reply::drop());
        // The connection is lost on this thread while the other thread still waits on the event.
        EXPECT_EQ(headset->sendCommand(Command::RUNTIMEINFO), EZKL_ErrorCode::Connect_NotConnected);
        // Signalled after the headset dropped its hold, so the wait ends on the event it already
        // holds.
        fake.signalEyeFrame();
        const EZKL_ErrorCode result = waiting.get();
        EXPECT_TRUE(result == EZKL_ErrorCode::None || result == EZKL_ErrorCode::API_Timeout)
            << zirktest::codeOf(result);
        // The wait that was already running made no new ask.
        EXPECT_EQ(asks(), asked);  // the running wait asked nothing more
        // No beat begun with the short deadline may take the event of the next round's wait.
        ASSERT_TRUE(patientFromNow());
    }
    // After the rounds, a fresh wait still asks, opens the event and sees a frame.
    EXPECT_EQ(waitWithFrame(), EZKL_ErrorCode::None);
}

}  // namespace
