// Record reads on several threads while another thread keeps replacing, clearing and erasing the views they
// read from: a read gives a whole record or 7 (not mapped), never bytes of a closed view, and under the
// sanitizers nothing is reported. And concurrent reads of a stream the service cut short drop its view once.
#include "HeadsetWithFakeService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using zirktest::codeOf;

constexpr EZKL_DataType kGaze = EZKL_DataType::Gaze;
constexpr std::uint64_t kGazeId = 9;
constexpr std::uint64_t kPoseId = 21;

class ReadsRacingViews : public zirktest::HeadsetWithFakeService {
protected:
    void SetUp() override {
        HeadsetWithFakeService::SetUp();
        fake.editRecord<SZKL_GazeRecord>(kGaze, [](auto& r) { r.id = kGazeId; });
        for (EZKL_DataType type : {EZKL_DataType::Position, EZKL_DataType::Orientation})
            fake.editRecord<SZKL_PoseRecord>(type, [](auto& r) {
                r.id = kPoseId;
                r.entries[0].tracked = 1;
            });
        ASSERT_EQ(headset->Initialise(Zirk_ClientCapabilities_Gaze | Zirk_ClientCapabilities_Orientation |
                                      Zirk_ClientCapabilities_Position),
                  EZKL_ErrorCode::None);
        ASSERT_TRUE(streamsMapped());
    }
};

// What the readers saw that they should not have.
struct Findings {
    std::atomic<unsigned long> unexpected{0};
    std::mutex mutex;
    std::set<std::string> what;

    void note(const std::string& text) {
        unexpected.fetch_add(1);
        std::lock_guard<std::mutex> lock(mutex);
        what.insert(text);
    }
};

// True when the read gave a whole record.
bool readOnce(Zirk::ZKLHeadset& headset, int kind, Findings& findings) {
    bool whole = false;
    switch (kind % 3) {
    case 0: {
        Zirk_GazeVector left{};
        Zirk_GazeVector right{};
        const EZKL_ErrorCode result = headset.GetGazeVectors(&left, &right);
        if (result == EZKL_ErrorCode::None && left.id == kGazeId && right.id == kGazeId)
            whole = true;
        else if (result == EZKL_ErrorCode::None)
            findings.note("gaze ids " + std::to_string(left.id) + ", " + std::to_string(right.id));
        else if (result != EZKL_ErrorCode::Connect_NotConnected)
            findings.note("GetGazeVectors " + toString(result));
        break;
    }
    case 1: {
        Zirk_Pose pose{};
        const EZKL_ErrorCode result = headset.GetHmdPose(&pose);
        if (result == EZKL_ErrorCode::None && pose.id == kPoseId)
            whole = true;
        else if (result == EZKL_ErrorCode::None)
            findings.note("pose id " + std::to_string(pose.id));
        else if (result != EZKL_ErrorCode::Connect_NotConnected)
            findings.note("GetHmdPose " + toString(result));
        break;
    }
    default: {
        SZKL_GazeRecord record{};
        headset.readRecord(record, true);
        if (record.error == 0 && record.id == kGazeId)
            whole = true;
        else if (record.error == 0)
            findings.note("forced gaze id " + std::to_string(record.id));
        else if (record.error != codeOf(EZKL_ErrorCode::Connect_NotConnected))
            findings.note("forced read " + std::to_string(record.error));
        break;
    }
    }
    return whole;
}

TEST_F(ReadsRacingViews, GetWholeRecordsOrNotMappedWhileViewsAreReplacedClearedAndErased) {
    Findings findings;
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    // Each reader goes on after the changes until it has had a whole record, which the views, all mapped
    // again by then, give it.
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&, i] {
            bool hadWhole = false;
            for (int n = i; !stop.load(std::memory_order_relaxed) || !hadWhole; ++n)
                hadWhole = readOnce(*headset, n, findings) || hadWhole;
        });

    for (int round = 0; round < 100; ++round) {
        // A new address for one stream: the sync moves its view.
        fake.moveMapping(round % 2 == 0 ? kGaze : EZKL_DataType::Position);
        headset->syncRegistrations(true, headset->lockSync());
        // Every view at once, as after a lost connection, and back.
        headset->clearMappings();
        headset->syncRegistrations(false, headset->lockSync());
        // One view alone, and back.
        headset->eraseMapping(round % 2 == 0 ? EZKL_DataType::Orientation : kGaze);
        headset->syncRegistrations(false, headset->lockSync());
    }
    stop.store(true);
    for (auto& reader : readers) reader.join();

    EXPECT_EQ(findings.unexpected.load(), 0u) << ::testing::PrintToString(findings.what);
    ASSERT_TRUE(streamsMapped());
    Zirk_GazeVector left;
    Zirk_GazeVector right;
    EXPECT_EQ(headset->GetGazeVectors(&left, &right), EZKL_ErrorCode::None);
    EXPECT_EQ(left.id, kGazeId);
}

TEST_F(ReadsRacingViews, ConcurrentReadsOfAStreamCutShortDropItsViewOnce) {
    const std::string cut = fake.mappingName(kGaze);
    fake.truncateMapping(kGaze, 0);
    std::atomic<int> ready{0};
    std::atomic<int> notMapped{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < 4) std::this_thread::yield();
            if (read<SZKL_GazeRecord>().error == codeOf(EZKL_ErrorCode::Connect_NotConnected)) notMapped.fetch_add(1);
        });
    for (auto& reader : readers) reader.join();

    EXPECT_EQ(notMapped.load(), 4);
    EXPECT_EQ(linesContaining("dropped shared mem for EZKL_DataType::Gaze at " + cut), 1u);
    EXPECT_EQ(linesContaining("Closing shared memory at: " + cut), 1u);
}

}  // namespace
