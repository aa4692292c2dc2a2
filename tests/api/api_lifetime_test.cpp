// A headset's life through the C interface while other threads use it: reads racing its destroy, destroys
// racing each other, a research handle requested while the headset goes, and a call held inside the headset
// while its destroy waits. Against a fake runtime service; every log line goes to a sink of this file, which
// can keep a thread inside the call that logged.
#include "api/IZKLHeadset.h"
#include "api/ZirkApi.h"
#include "headset/ZKLHeadset.h"

#include "RuntimeCommon/LogEntry.h"
#include "RuntimeCommon/TextForms.h"
#include "RuntimeCommon/ZmqSocket.h"
#include "HeadsetsAgainstFakeService.h"
#include "doubles/FakeRuntimeService.h"
#include "support/Expect.h"
#include "support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using ::testing::IsEmpty;

constexpr Zirk_ClientCapabilities kAllStreams =
    Zirk_ClientCapabilities_Gaze | Zirk_ClientCapabilities_Orientation | Zirk_ClientCapabilities_Position;
constexpr Zirk_ImageType kNoImageType = 2;
const std::string kDestroyingLine = "Destroying ZKLHeadset object (";

Zirk_ResearchHeadset* researchValueOf(Zirk_Headset* handle) { return reinterpret_cast<Zirk_ResearchHeadset*>(handle); }

// A handle is the address of its headset object.
Zirk::ZKLHeadset& objectOf(Zirk_Headset* handle) {
    return static_cast<Zirk::ZKLHeadset&>(*reinterpret_cast<Zirk::IZKLHeadset*>(handle));
}

// Calls the C layer answers itself, touching no headset: the handle check and then a refused argument
// (120, 111) while the handle is live, 103 once it is not.
Zirk_ErrorCode probeHeadset(Zirk_Headset* handle) { return zirk_Headset_getHardwareInfo(handle, nullptr); }
Zirk_ErrorCode probeResearch(Zirk_Headset* handle) {
    return zirk_ResearchHeadset_getImage(researchValueOf(handle), kNoImageType, nullptr);
}

// --- Every log line of the process in order, with the test's own marks among them. A thread that sets
// holdNextLine is kept inside whatever logs its next line until the gate opens.

thread_local bool holdNextLine = false;

struct Entry {
    bool mark;  // written by the test, not logged
    std::string text;
};

struct LineStore {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Entry> entries;
    bool held = false;
    bool open = false;
};

// Never destroyed: threads of the fake and the headsets may log until the process ends.
LineStore& store() {
    static auto* s = new LineStore;
    return *s;
}

void sink(LogSeverity, const std::string& text) {
    LineStore& s = store();
    const bool hold = holdNextLine;
    holdNextLine = false;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.entries.push_back({false, text});
    if (hold) s.held = true;
    s.changed.notify_all();
    if (hold) s.changed.wait(lock, [&] { return s.open; });
}

class Log {
public:
    Log() {
        {
            std::lock_guard<std::mutex> lock(store().mutex);
            store().entries.clear();
            store().held = false;
            store().open = false;
        }
        setLogSink(&sink);
    }
    ~Log() {
        openGate();
        setLogSink(nullptr);
    }
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    void clear() {
        std::lock_guard<std::mutex> lock(store().mutex);
        store().entries.clear();
    }
    void mark(const std::string& text) {
        std::lock_guard<std::mutex> lock(store().mutex);
        store().entries.push_back({true, text});
    }
    std::vector<Entry> entries() const {
        std::lock_guard<std::mutex> lock(store().mutex);
        return store().entries;
    }
    std::size_t linesStartingWith(const std::string& start) const {
        std::size_t count = 0;
        for (const Entry& e : entries()) count += !e.mark && e.text.rfind(start, 0) == 0 ? 1 : 0;
        return count;
    }
    // The lines naming a refused handle that name another handle than `handle`.
    std::vector<std::string> refusalsNotNaming(const void* handle) const {
        std::vector<std::string> other;
        for (const Entry& e : entries())
            if (!e.mark && e.text.rfind("Invalid object: ", 0) == 0 &&
                e.text != "Invalid object: " + pointerText(handle))
                other.push_back(e.text);
        return other;
    }
    // Index of the first entry with exactly this text (or, for a line, this start); entries().size() if none.
    std::size_t indexOf(bool mark, const std::string& start) const {
        const auto all = entries();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].mark == mark && all[i].text.rfind(start, 0) == 0) return i;
        return all.size();
    }
    bool waitForLine(const std::string& start, std::chrono::milliseconds limit) const {
        std::unique_lock<std::mutex> lock(store().mutex);
        return store().changed.wait_for(lock, limit, [&] {
            return std::any_of(store().entries.begin(), store().entries.end(),
                               [&](const Entry& e) { return !e.mark && e.text.rfind(start, 0) == 0; });
        });
    }
    bool waitUntilHeld(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        std::unique_lock<std::mutex> lock(store().mutex);
        return store().changed.wait_for(lock, limit, [] { return store().held; });
    }
    void openGate() {
        {
            std::lock_guard<std::mutex> lock(store().mutex);
            store().open = true;
        }
        store().changed.notify_all();
    }
};

// Opens the gate however the test ends, before the threads it holds are joined.
class GateOpener {
public:
    explicit GateOpener(Log& log) : log_(log) {}
    ~GateOpener() { log_.openGate(); }
    GateOpener(const GateOpener&) = delete;
    GateOpener& operator=(const GateOpener&) = delete;

private:
    Log& log_;
};

// Lets a group of threads go at the same moment: each waits until all have arrived.
class StartLine {
public:
    explicit StartLine(int threads) : waiting_(threads) {}
    void arriveAndWait() {
        waiting_.fetch_sub(1);
        while (waiting_.load() > 0) std::this_thread::yield();
    }

private:
    std::atomic<int> waiting_;
};

// Joins its threads however the test ends.
class Threads {
public:
    ~Threads() { join(); }
    template <class Body>
    void start(Body body) {
        threads_.emplace_back(std::move(body));
    }
    void join() {
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
    }

private:
    std::vector<std::thread> threads_;
};

// Collects what a thread found wrong, from any thread.
class Complaints {
public:
    void add(std::string what) {
        std::lock_guard<std::mutex> lock(mutex_);
        list_.push_back(std::move(what));
    }
    std::vector<std::string> list() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return list_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> list_;
};

class Lifetime : public zirktest::HeadsetsAgainstFakeService {
protected:
    // A headset with all client streams mapped and its research handle entered.
    Zirk_Headset* createWithResearch() {
        Zirk_Headset* handle = create(kAllStreams);
        if (handle == nullptr) return nullptr;
        Zirk_ResearchHeadset* research = nullptr;
        EXPECT_EQ(zirk_Headset_getResearchHeadset(handle, Zirk_ResearchCapabilities_None, &research),
                  Zirk_ErrorCode_None);
        EXPECT_EQ(research, researchValueOf(handle));
        // A first exchange can miss its deadline on a loaded machine; the heartbeat's sync maps it later.
        EXPECT_TRUE(zirktest::eventually([&] {
            for (EZKL_DataType type : {EZKL_DataType::HeadsetState, EZKL_DataType::Orientation,
                                       EZKL_DataType::Position, EZKL_DataType::Gaze})
                if (objectOf(handle).mappedName(type).empty()) return false;
            return true;
        }));
        return handle;
    }

    // Neither handle is live: both are refused.
    void expectGone(Zirk_Headset* handle) {
        EXPECT_EQ(probeHeadset(handle), Zirk_ErrorCode_API_InvalidArgument);
        EXPECT_EQ(probeResearch(handle), Zirk_ErrorCode_API_InvalidArgument);
        Zirk_ResearchGaze gaze{};
        EXPECT_EQ(zirk_ResearchHeadset_getGaze(researchValueOf(handle), &gaze), Zirk_ErrorCode_API_InvalidArgument);
    }

    Log log;
};

// --- Reads racing the destroy

struct Reader {
    const char* name;
    std::set<Zirk_ErrorCode> own;  // what the read gives on a live headset (7: a missed deadline)
    Zirk_ErrorCode (*call)(Zirk_Headset* handle);
};

const Reader kReaders[] = {
    {"getGazeVectors", {Zirk_ErrorCode_None, Zirk_ErrorCode_Connect_NotConnected},
     [](Zirk_Headset* h) {
         Zirk_GazeVector left{};
         Zirk_GazeVector right{};
         return zirk_Headset_getGazeVectors(h, &left, &right);
     }},
    {"getLatestPose", {Zirk_ErrorCode_None, Zirk_ErrorCode_Connect_NotConnected},
     [](Zirk_Headset* h) {
         Zirk_Pose pose{};
         return zirk_Headset_getLatestPose(h, &pose);
     }},
    {"research getGaze", {Zirk_ErrorCode_None, Zirk_ErrorCode_Connect_NotConnected},
     [](Zirk_Headset* h) {
         Zirk_ResearchGaze gaze{};
         return zirk_ResearchHeadset_getGaze(researchValueOf(h), &gaze);
     }},
    // A call that stays inside for up to 200 ms.
    {"waitForNextEyeFrame", {Zirk_ErrorCode_None, Zirk_ErrorCode_Connect_NotConnected, Zirk_ErrorCode_API_Timeout},
     [](Zirk_Headset* h) { return zirk_Headset_waitForNextEyeFrame(h); }},
};

TEST_F(Lifetime, ReadsRacingTheDestroyGiveTheirOwnCodesUntilInvalidArgument) {
    constexpr int kRounds = 4;
    constexpr int kReadersPerRound = 16;
    fake.startSimulation();
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Zirk_Headset* headset = createWithResearch();
        ASSERT_NE(headset, nullptr);
        log.clear();

        Complaints complaints;
        std::atomic<int> refused{0};
        std::atomic<int> reading{0};
        Threads readers;
        for (int i = 0; i < kReadersPerRound; ++i) {
            const Reader& reader = kReaders[i % std::size(kReaders)];
            readers.start([&, headset] {
                bool first = true;
                for (;;) {
                    const Zirk_ErrorCode code = reader.call(headset);
                    if (first) reading.fetch_add(1);
                    first = false;
                    if (code == Zirk_ErrorCode_API_InvalidArgument) break;
                    if (reader.own.count(code) == 0)
                        complaints.add(std::string(reader.name) + " gave " + std::to_string(code));
                }
                refused.fetch_add(1);
                // Once refused, refused for good.
                const Zirk_ErrorCode again = reader.call(headset);
                if (again == Zirk_ErrorCode_API_InvalidArgument)
                    refused.fetch_add(1);
                else
                    complaints.add(std::string(reader.name) + " gave " + std::to_string(again) + " after 103");
            });
        }
        // Every reader is past its first call, so the destroy meets reads in flight.
        EXPECT_TRUE(zirktest::eventually([&] { return reading.load() == kReadersPerRound; }));
        EXPECT_EQ(zirk_Headset_destroy(headset), Zirk_ErrorCode_None);
        readers.join();

        EXPECT_THAT(complaints.list(), IsEmpty());
        EXPECT_EQ(log.linesStartingWith("Invalid object: "), static_cast<std::size_t>(refused.load()));
        EXPECT_THAT(log.refusalsNotNaming(headset), IsEmpty());
        EXPECT_EQ(log.linesStartingWith(kDestroyingLine), 1u);
        expectGone(headset);
    }
}

// --- Destroys racing each other

TEST_F(Lifetime, OfConcurrentDestroysOfOneHandleExactlyOneSucceeds) {
    constexpr int kRounds = 20;
    constexpr int kDestroyers = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Zirk_Headset* headset = createWithResearch();
        ASSERT_NE(headset, nullptr);
        log.clear();

        std::vector<Zirk_ErrorCode> codes(kDestroyers, -1);
        StartLine start(kDestroyers);
        Threads destroyers;
        for (int i = 0; i < kDestroyers; ++i)
            destroyers.start([&, i, headset] {
                start.arriveAndWait();
                codes[static_cast<std::size_t>(i)] = zirk_Headset_destroy(headset);
            });
        destroyers.join();

        EXPECT_EQ(std::count(codes.begin(), codes.end(), Zirk_ErrorCode_None), 1);
        EXPECT_EQ(std::count(codes.begin(), codes.end(), Zirk_ErrorCode_API_InvalidArgument), kDestroyers - 1);
        EXPECT_EQ(log.linesStartingWith("Invalid object: "), static_cast<std::size_t>(kDestroyers - 1));
        EXPECT_THAT(log.refusalsNotNaming(headset), IsEmpty());
        EXPECT_EQ(log.linesStartingWith(kDestroyingLine), 1u);
        expectGone(headset);
    }
}

// --- The research handle requested while the headset goes

TEST_F(Lifetime, AResearchHandleRequestedDuringTheDestroyIsNeverLiveAfterIt) {
    constexpr int kRounds = 100;
    constexpr int kRequesters = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Zirk_Headset* headset = createWithResearch();
        ASSERT_NE(headset, nullptr);
        log.clear();

        Complaints complaints;
        Zirk_ErrorCode destroyed = -1;
        StartLine start(kRequesters + 1);
        Threads threads;
        for (int i = 0; i < kRequesters; ++i)
            threads.start([&, headset] {
                start.arriveAndWait();
                for (;;) {
                    Zirk_ResearchHeadset* research = nullptr;
                    const Zirk_ErrorCode code =
                        zirk_Headset_getResearchHeadset(headset, Zirk_ResearchCapabilities_None, &research);
                    if (code == Zirk_ErrorCode_API_InvalidArgument) break;
                    if (code != Zirk_ErrorCode_None) complaints.add("getResearchHeadset gave " + std::to_string(code));
                    if (research != researchValueOf(headset)) complaints.add("getResearchHeadset gave another value");
                }
            });
        threads.start([&, headset] {
            start.arriveAndWait();
            destroyed = zirk_Headset_destroy(headset);
        });
        threads.join();

        EXPECT_EQ(destroyed, Zirk_ErrorCode_None);
        EXPECT_THAT(complaints.list(), IsEmpty());
        // Before any new headset can take the address.
        expectGone(headset);
    }
}

// --- A call held inside the headset

struct HeldCall {
    const char* name;
    // Brings the headset to where the call logs a line from inside it.
    void (*prepare)(zirktest::FakeRuntimeService& fake, Zirk_Headset* handle);
    Zirk_ErrorCode (*call)(Zirk_Headset* handle);
    std::set<Zirk_ErrorCode> own;
};

void PrintTo(const HeldCall& c, std::ostream* out) { *out << c.name; }

const HeldCall kHeldCalls[] = {
    // A wait that finds a frame signalled before it began reports the missed frame, then waits 200 ms.
    {"waitForNextEyeFrame",
     [](zirktest::FakeRuntimeService& fake, Zirk_Headset* h) {
         // The first wait looks the event up; 7 is a missed deadline.
         ASSERT_TRUE(zirktest::eventually(
             [&] { return zirk_Headset_waitForNextEyeFrame(h) != Zirk_ErrorCode_Connect_NotConnected; }));
         fake.signalEyeFrame();
     },
     [](Zirk_Headset* h) { return zirk_Headset_waitForNextEyeFrame(h); },
     {Zirk_ErrorCode_None, Zirk_ErrorCode_API_Timeout, Zirk_ErrorCode_Connect_NotConnected}},
    // Registering an image stream again reports it before it syncs the registrations.
    {"research registerCapabilities",
     [](zirktest::FakeRuntimeService& fake, Zirk_Headset* h) {
         fake.mappingName(EZKL_DataType::EyeImage);
         ASSERT_EQ(zirk_ResearchHeadset_registerCapabilities(researchValueOf(h), Zirk_ResearchCapabilities_EyeImage),
                   Zirk_ErrorCode_None);
     },
     [](Zirk_Headset* h) {
         return zirk_ResearchHeadset_registerCapabilities(researchValueOf(h), Zirk_ResearchCapabilities_EyeImage);
     },
     {Zirk_ErrorCode_None}},
};

class HeldCallTest : public Lifetime, public ::testing::WithParamInterface<HeldCall> {};

TEST_P(HeldCallTest, KeepsItsObjectWhileTheDestroyRefusesEveryLaterCall) {
    const HeldCall& held = GetParam();
    Zirk_Headset* headset = createWithResearch();
    ASSERT_NE(headset, nullptr);
    held.prepare(fake, headset);
    if (HasFatalFailure()) return;
    log.clear();

    Zirk_ErrorCode heldCode = -1;
    Zirk_ErrorCode destroyCode = -1;
    std::atomic<bool> destroyReturned{false};
    Threads threads;
    GateOpener opener(log);
    threads.start([&, headset] {
        holdNextLine = true;
        heldCode = held.call(headset);
    });
    ASSERT_TRUE(log.waitUntilHeld());
    threads.start([&, headset] {
        destroyCode = zirk_Headset_destroy(headset);
        destroyReturned = true;
    });

    // While the destroy waits, every call with either handle is refused, a second destroy at once.
    EXPECT_TRUE(zirktest::eventually([&] { return probeHeadset(headset) == Zirk_ErrorCode_API_InvalidArgument; }));
    EXPECT_TRUE(zirktest::eventually([&] { return probeResearch(headset) == Zirk_ErrorCode_API_InvalidArgument; }));
    Zirk_ResearchHeadset* research = nullptr;
    EXPECT_EQ(zirk_Headset_getResearchHeadset(headset, Zirk_ResearchCapabilities_None, &research),
              Zirk_ErrorCode_API_InvalidArgument);
    EXPECT_EQ(zirk_Headset_destroy(headset), Zirk_ErrorCode_API_InvalidArgument);
    constexpr std::size_t kRefused = 4;
    // The object stays: its destructor has not begun. Only a destroy that does not wait shows within this
    // time; one that waits passes however long it is.
    EXPECT_FALSE(log.waitForLine(kDestroyingLine, std::chrono::milliseconds(300)));
    EXPECT_FALSE(destroyReturned.load());

    log.mark("gate opens");
    log.openGate();
    threads.join();
    EXPECT_EQ(held.own.count(heldCode), 1u) << "the held call gave " << heldCode;
    EXPECT_EQ(destroyCode, Zirk_ErrorCode_None);
    EXPECT_LT(log.indexOf(true, "gate opens"), log.indexOf(false, kDestroyingLine));
    EXPECT_EQ(log.linesStartingWith(kDestroyingLine), 1u);
    // One line per refused call; the probes answered without a line before the destroy began.
    EXPECT_EQ(log.linesStartingWith("Invalid object: "), kRefused);
    EXPECT_THAT(log.refusalsNotNaming(headset), IsEmpty());
    expectGone(headset);
}

INSTANTIATE_TEST_SUITE_P(Calls, HeldCallTest, ::testing::ValuesIn(kHeldCalls),
                         [](const ::testing::TestParamInfo<HeldCall>& p) {
                             std::string name = p.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

}  // namespace
