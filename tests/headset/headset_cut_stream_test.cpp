// A service that cuts a stream's object short under the headset's view (ftruncate of the shared-memory
// object): the reads report the stream as unavailable instead of ending the process, the view is dropped,
// and the next exchange with the service asks for the stream again.
#include "HeadsetWithFakeService.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zirktest::codeOf;
using zirktest::Command;
using zirktest::ReceivedCommand;

constexpr EZKL_DataType kGaze = EZKL_DataType::Gaze;

class CutStream : public zirktest::HeadsetWithFakeService {
protected:
    void SetUp() override {
        HeadsetWithFakeService::SetUp();
        fake.editRecord<SZKL_GazeRecord>(kGaze, [](auto& r) { r.id = 9; });
    }

    void initialise(std::int32_t capabilities) {
        ASSERT_EQ(headset->Initialise(static_cast<Zirk_ClientCapabilities>(capabilities)), EZKL_ErrorCode::None);
        ASSERT_TRUE(streamsMapped());
    }

    std::string dropped(EZKL_DataType type, const std::string& name) const {
        return "ZKLHeadset(" + address() + ") dropped shared mem for " + toString(type) + " at " + name +
               ": the service cut it short";
    }

    // A REQUESTDATA of `type` among the commands received from index `from` on.
    bool requestedAfter(std::size_t from, EZKL_DataType type) const {
        return fake.waitUntil([&](const std::vector<ReceivedCommand>& all) {
            for (std::size_t i = from; i < all.size(); ++i)
                if (all[i].op() == Command::REQUESTDATA && all[i].command.datatype() == static_cast<std::int32_t>(type))
                    return true;
            return false;
        });
    }
};

}  // namespace

TEST_F(CutStream, ReadsGiveNotConnectedUntilTheServiceGivesAWholeObjectAgain) {
    initialise(Zirk_ClientCapabilities_Gaze);
    Zirk_GazeVector left;
    Zirk_GazeVector right;
    ASSERT_EQ(headset->GetGazeVectors(&left, &right), EZKL_ErrorCode::None);
    const std::string cut = fake.mappingName(kGaze);

    fake.truncateMapping(kGaze, 0);
    EXPECT_EQ(headset->GetGazeVectors(&left, &right), EZKL_ErrorCode::Connect_NotConnected);
    EXPECT_TRUE(logged(LogSeverity::Warning, dropped(kGaze, cut)));
    EXPECT_EQ(headset->mappedName(kGaze), "") << "the damaged view is dropped";
    EXPECT_EQ(read<SZKL_GazeRecord>().error, codeOf(EZKL_ErrorCode::Connect_NotConnected));

    // The next exchange asks for the stream again; the service names the same object, still too short.
    const std::size_t mark = fake.received().size();
    EXPECT_EQ(answered(Command::KEEPALIVE), EZKL_ErrorCode::None);
    EXPECT_TRUE(requestedAfter(mark, kGaze));
    EXPECT_TRUE(logged(LogSeverity::Warning, "Unable to open shared memory of type EZKL_DataType::Gazeat " + cut +
                                                 ": MapViewOfFile: 5 Access is denied."));
    EXPECT_EQ(headset->GetGazeVectors(&left, &right), EZKL_ErrorCode::Connect_NotConnected);
    EXPECT_EQ(linesContaining("dropped shared mem"), 1u) << "logged once, when the view was dropped";

    // A whole object under a new name: the next exchange maps it and the reads work again.
    const std::string whole = fake.moveMapping(kGaze);
    fake.editRecord<SZKL_GazeRecord>(kGaze, [](auto& r) { r.id = 10; });
    EXPECT_EQ(answered(Command::KEEPALIVE), EZKL_ErrorCode::None);
    ASSERT_TRUE(zirktest::eventually([&] { return headset->mappedName(kGaze) == whole; }));
    EXPECT_EQ(headset->GetGazeVectors(&left, &right), EZKL_ErrorCode::None);
    EXPECT_EQ(read<SZKL_GazeRecord>().id, 10u);
}

// The pose is read from Position, else from Orientation: a cut Position stream leaves Orientation to it.
TEST_F(CutStream, APoseReadFallsBackToTheOtherStreamAndFailsOnlyWhenBothAreCut) {
    initialise(Zirk_ClientCapabilities_Orientation | Zirk_ClientCapabilities_Position);
    Zirk_Pose pose;
    ASSERT_EQ(headset->GetHmdPose(&pose), EZKL_ErrorCode::None);
    const std::string position = fake.mappingName(EZKL_DataType::Position);
    const std::string orientation = fake.mappingName(EZKL_DataType::Orientation);

    fake.truncateMapping(EZKL_DataType::Position, 0);
    EXPECT_EQ(headset->GetHmdPose(&pose), EZKL_ErrorCode::None);
    EXPECT_TRUE(logged(LogSeverity::Warning, dropped(EZKL_DataType::Position, position)));
    EXPECT_EQ(headset->mappedName(EZKL_DataType::Position), "");
    EXPECT_EQ(headset->mappedName(EZKL_DataType::Orientation), orientation);

    fake.truncateMapping(EZKL_DataType::Orientation, 0);
    EXPECT_EQ(headset->GetHmdPose(&pose), EZKL_ErrorCode::Connect_NotConnected);
    EXPECT_TRUE(logged(LogSeverity::Warning, dropped(EZKL_DataType::Orientation, orientation)));
}
