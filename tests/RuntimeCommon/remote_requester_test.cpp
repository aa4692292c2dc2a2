// Each test runs in a process of its own (see tests/CMakeLists.txt): the configuration store and the log
// sink start fresh, and the requester's detached threads end with the process at the latest.
#include "RuntimeCommon/RemoteRequester.h"
#include "doubles/FakeReplyPeer.h"
#include "platform/TestControl.h"
#include "support/Expect.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "support/ThreadStats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Reply = std::future<Util::Optional<std::string>>;
using zirktest::CapturedLine;
using zirktest::FakeReplyPeer;
using zirktest::PeerAction;
using zirktest::eventually;

constexpr auto kLimit = 30s;  // for anything that must happen; only a broken build waits this long
constexpr auto kSlack = 10ms;  // ms truncations of the budget and of ZeroMQ's own poll clock
constexpr std::int64_t kLong = 600000;  // a time-out that never passes during a test

const std::string kBadPortError =
    "RemoteRequester(Test) error: error getting config value TEST_PORT: unable to cast value abc: bad lexical cast: "
    "source type value could not be interpreted as target";

std::string address(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

// "reply:<bytes>" or "(no reply)", so that an engaged empty reply and no reply read differently.
std::string shown(const Util::Optional<std::string>& reply) { return reply ? "reply:" + *reply : "(no reply)"; }

std::string outcome(Reply& reply, std::chrono::seconds limit = kLimit) {
    if (reply.wait_for(limit) != std::future_status::ready) return "(never ready)";
    return shown(reply.get());
}

bool threadListed(const std::string& name) {
    const auto names = win32::testing::namedThreadFullNames();
    return std::find(names.begin(), names.end(), name) != names.end();
}

// How often the timeout thread has blocked, once it sleeps: the kernel counts each wake-up that ended in a
// wait again. Read once the count has stayed the same for 100 ms, so that a wake-up already asked for but
// not yet run is not left out. -1 when there is no such thread.
long long timeoutThreadWaits() {
    long long waits = -1;
    const bool settled = eventually([&] {
        const auto stat = zirktest::threadStat("RemoteRequesterTimeoutTest");
        if (!stat || stat->state != 'S') return false;
        const long long first = stat->voluntarySwitches;
        std::this_thread::sleep_for(100ms);
        const auto again = zirktest::threadStat("RemoteRequesterTimeoutTest");
        waits = first;
        return again && again->state == 'S' && again->voluntarySwitches == first;
    });
    return settled ? waits : -1;
}

class RemoteRequesterTest : public ::testing::Test {
protected:
    void pointAt(int port) const { programData.writeConfig("TEST_PORT=" + std::to_string(port) + "\n"); }

    // Every test ends by showing that both threads end once the requester is gone, so that nothing of
    // theirs is left running into the process's exit either.
    void TearDown() override {
        requester.reset();
        EXPECT_TRUE(eventually([] {
            return !threadListed("RemoteRequesterMessagingTest") && !threadListed("RemoteRequesterTimeoutTest");
        })) << "the requester's threads did not end";
    }

    Zirk::RemoteRequester& start() {
        requester = std::make_unique<Zirk::RemoteRequester>("Test", "TEST_PORT");
        return *requester;
    }

    Reply send(const std::string& payload, std::int64_t timeoutMs = 10000) {
        return requester->SendRequest(payload, timeoutMs);
    }

    std::size_t count(LogSeverity level, const std::string& part) const {
        const auto lines = log.lines();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const CapturedLine& l) {
            return l.level == level && l.text.find(part) != std::string::npos;
        }));
    }

    // Texts of the connection lines (level 2) in the order they were written.
    std::vector<std::string> connectionLines() const {
        std::vector<std::string> found;
        for (const auto& line : log.lines())
            if (line.level == LogSeverity::Debug && line.text.rfind("RemoteRequester(Test) ", 0) == 0)
                found.push_back(line.text);
        return found;
    }

    zirktest::ProgramDataFolder programData;  // first: before anything reads the configuration
    zirktest::LogCapture log;
    FakeReplyPeer peer{PeerAction::echo()};
    std::unique_ptr<Zirk::RemoteRequester> requester;  // last: ends before the peer goes
};

TEST_F(RemoteRequesterTest, WithoutServiceEachRequestEndsEmptyAfterItsOwnTimeout) {
    zirktest::UnusedPort nobody;
    pointAt(nobody.port());
    start();

    for (const std::int64_t timeoutMs : {150, 400, 50}) {
        const auto sent = Clock::now();
        Reply reply = send("ping", timeoutMs);
        EXPECT_EQ(outcome(reply), "(no reply)");
        const auto elapsed = Clock::now() - sent;
        EXPECT_GE(elapsed, std::chrono::milliseconds(timeoutMs) - kSlack) << timeoutMs;
        EXPECT_LT(elapsed, std::chrono::milliseconds(timeoutMs) + 10s) << timeoutMs;  // a failure net
    }

    EXPECT_EQ(connectionLines(),
              std::vector<std::string>{"RemoteRequester(Test) will attempt to connect to " + address(nobody.port())});
}

TEST_F(RemoteRequesterTest, RepliesArriveAsTheServiceSentThem) {
    const std::string binary("\0\x01\xff\x80 request", 13);
    const struct {
        std::string payload;
        std::string reply;
        std::int64_t timeoutMs;
    } cases[] = {
        {"ping", "pong", 10000},
        {"empty reply", "", 10000},  // an engaged empty string, not "no reply"
        {binary, std::string("\0\0\xfe", 3), 10000},
        {"", "reply to nothing", 10000},
        {"large", std::string(256 * 1024, 'r'), 10000},
        {"no deadline to speak of", "still served", std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) peer.script(PeerAction::reply(c.reply));
    pointAt(peer.port());
    start();

    std::vector<std::string> sent;
    for (const auto& c : cases) {
        Reply reply = send(c.payload, c.timeoutMs);
        EXPECT_EQ(outcome(reply), "reply:" + c.reply) << c.payload;
        sent.push_back(c.payload);
    }

    EXPECT_EQ(peer.requests(), sent);
    // One socket served them all.
    EXPECT_EQ(connectionLines(), (std::vector<std::string>{
                                     "RemoteRequester(Test) will attempt to connect to " + address(peer.port()),
                                     "RemoteRequester(Test) connected to " + address(peer.port())}));
}

TEST_F(RemoteRequesterTest, GarbageRepliesAreJustBytes) {
    peer.setDefault(PeerAction::garbage());
    pointAt(peer.port());
    start();
    const std::string garbage = PeerAction::garbage().frames.at(0);

    for (int i = 0; i < 3; ++i) {
        Reply reply = send("request " + std::to_string(i));
        EXPECT_EQ(outcome(reply), "reply:" + garbage);
    }
    EXPECT_EQ(count(LogSeverity::Error, ""), 0u);
}

TEST_F(RemoteRequesterTest, RequestsQueuedMeanwhileAreServedNewestFirst) {
    peer.script(PeerAction::hold("first reply"));
    pointAt(peer.port());
    start();

    Reply first = send("first", kLong);
    ASSERT_TRUE(peer.waitForRequests(1));  // the messaging thread is busy with it
    Reply second = send("second", kLong);
    Reply third = send("third", kLong);
    Reply fourth = send("fourth", kLong);
    peer.release();

    EXPECT_EQ(outcome(first), "reply:first reply");
    EXPECT_EQ(outcome(fourth), "reply:fourth");
    EXPECT_EQ(outcome(third), "reply:third");
    EXPECT_EQ(outcome(second), "reply:second");
    EXPECT_EQ(peer.requests(), (std::vector<std::string>{"first", "fourth", "third", "second"}));
}

TEST_F(RemoteRequesterTest, RequestWhoseDeadlinePassesWhileWaitingEndsEmptyWithoutBeingSent) {
    peer.script(PeerAction::hold("first reply"));
    pointAt(peer.port());
    start();
    Reply first = send("first", kLong);
    ASSERT_TRUE(peer.waitForRequests(1));

    for (const std::int64_t timeoutMs : {std::int64_t{150}, std::int64_t{0}, std::int64_t{-5},
                                         std::numeric_limits<std::int64_t>::min()}) {
        const auto sent = Clock::now();
        Reply expiring = send("expiring", timeoutMs);
        ASSERT_EQ(outcome(expiring), "(no reply)") << timeoutMs;
        const auto elapsed = Clock::now() - sent;
        const auto timeout = std::chrono::milliseconds(std::max<std::int64_t>(timeoutMs, 0));
        EXPECT_GE(elapsed, timeout - kSlack) << timeoutMs;
        EXPECT_LT(elapsed, timeout + 10s) << timeoutMs;  // a failure net
    }

    peer.release();
    EXPECT_EQ(outcome(first), "reply:first reply");
    EXPECT_EQ(peer.requests(), std::vector<std::string>{"first"});
}

// A request timed from its sending keeps its whole time-out however long a slow exchange ahead of it took;
// unsent, it gives up only when its queue limit passes.
TEST_F(RemoteRequesterTest, RequestTimedFromSendingKeepsItsTimeoutBehindASlowExchange) {
    peer.script(PeerAction::hold("first reply"));
    pointAt(peer.port());
    start();
    Reply first = send("first", kLong);
    ASSERT_TRUE(peer.waitForRequests(1));  // the messaging thread is busy with it

    // A second for the exchange once sent, which a loaded machine needs; unsent, it waits longer than that.
    Reply behind = requester->SendRequest("behind", 1000, kLong);
    const auto queued = Clock::now();
    Reply gaveUp = requester->SendRequest("gave up", 50, 2500);
    EXPECT_EQ(outcome(gaveUp), "(no reply)");
    EXPECT_GE(Clock::now() - queued, 2500ms - kSlack);
    // "behind" has now waited longer than its time-out.
    EXPECT_EQ(behind.wait_for(0s), std::future_status::timeout);

    peer.release();
    EXPECT_EQ(outcome(first), "reply:first reply");
    EXPECT_EQ(outcome(behind), "reply:behind");
    EXPECT_EQ(peer.requests(), (std::vector<std::string>{"first", "behind"}));

    // Once sent, the time-out is its own, not the queue limit.
    peer.script(PeerAction::drop());
    Reply dropped = requester->SendRequest("dropped", 50, kLong);
    EXPECT_EQ(outcome(dropped, 10s), "(no reply)");
}

// The timeout thread sleeps until the earliest deadline among the waiting requests: one with a later
// deadline leaves it asleep, one with an earlier deadline wakes it and ends at that deadline.
TEST_F(RemoteRequesterTest, TimeoutThreadSleepsUntilTheEarliestDeadlineAndHearsOfAnEarlierOne) {
    peer.script(PeerAction::hold("first reply"));
    pointAt(peer.port());
    start();
    Reply first = send("first", kLong);
    ASSERT_TRUE(peer.waitForRequests(1));  // the messaging thread is busy with it

    std::vector<Reply> later;
    later.push_back(send("later 0", kLong));
    const long long waitingForLater = timeoutThreadWaits();
    ASSERT_GE(waitingForLater, 0);
    for (int i = 1; i < 20; ++i) later.push_back(send("later " + std::to_string(i), kLong));

    const auto sent = Clock::now();
    Reply early = send("early", 300);
    EXPECT_EQ(outcome(early), "(no reply)");
    const auto elapsed = Clock::now() - sent;
    EXPECT_GE(elapsed, 300ms - kSlack);
    EXPECT_LT(elapsed, 10s) << "ended with the later deadlines, not its own";
    // Woken when the early request came and at its deadline; a thread woken by every request, or on a
    // tick, blocks far more often. Generous: only the count's order matters.
    EXPECT_LE(timeoutThreadWaits() - waitingForLater, 4);

    for (const Reply& reply : later) EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);
    peer.release();
    EXPECT_EQ(outcome(first), "reply:first reply");
    for (std::size_t i = 0; i < later.size(); ++i) EXPECT_EQ(outcome(later[i]), "reply:later " + std::to_string(i));
}

// A request the messaging thread takes at once never concerns the timeout thread.
TEST_F(RemoteRequesterTest, TimeoutThreadSleepsWhileEachRequestIsTakenAtOnce) {
    pointAt(peer.port());
    start();
    Reply first = send("first");
    ASSERT_EQ(outcome(first), "reply:first");
    const long long before = timeoutThreadWaits();
    ASSERT_GE(before, 0);

    for (int i = 0; i < 100; ++i) {
        Reply reply = send("request " + std::to_string(i));
        ASSERT_EQ(outcome(reply), "reply:request " + std::to_string(i));
    }
    EXPECT_LE(timeoutThreadWaits() - before, 2);
}

// The request that finds the messaging thread free is left to it; one that comes before the messaging
// thread took it may be taken instead, and the first one must then still end at its deadline. (Which of
// the two the messaging thread takes is up to the scheduler: either way both end in time.)
TEST_F(RemoteRequesterTest, RequestOvertakenBeforeItWasTakenStillEndsAtItsDeadline) {
    peer.script(PeerAction::hold("first reply"));
    pointAt(peer.port());
    start();
    Reply first = send("first", kLong);
    ASSERT_TRUE(peer.waitForRequests(1));
    Reply waited = send("waited", kLong);  // the timeout thread now waits for its deadline
    ASSERT_GE(timeoutThreadWaits(), 0);
    peer.release();
    ASSERT_EQ(outcome(first), "reply:first reply");
    ASSERT_EQ(outcome(waited), "reply:waited");  // served: the deadline the timeout thread waits for is stale

    peer.script(PeerAction::hold("held"));
    const auto sent = Clock::now();
    Reply early = send("early", 300);
    Reply newer = send("newer", kLong);
    EXPECT_EQ(outcome(early), "(no reply)");
    const auto elapsed = Clock::now() - sent;
    EXPECT_GE(elapsed, 300ms - kSlack);
    EXPECT_LT(elapsed, 10s) << "ended with the stale deadline, not its own";

    peer.release();
    const std::string last = outcome(newer);
    EXPECT_TRUE(last == "reply:held" || last == "reply:newer") << last;
}

TEST_F(RemoteRequesterTest, QueueHoldsAtMost10001WaitingRequests) {
    peer.script(PeerAction::hold("first reply"));
    pointAt(peer.port());
    Zirk::RemoteRequester& r = start();
    Reply first = send("first", kLong);
    ASSERT_TRUE(peer.waitForRequests(1));  // taken out of the queue: the queue is empty now

    std::vector<Reply> waiting;
    waiting.reserve(Zirk::RemoteRequester::kMaxQueued + 1);
    for (std::size_t i = 0; i < Zirk::RemoteRequester::kMaxQueued; ++i) waiting.push_back(send("waiting", kLong));

    // 10000 waiting: one more is taken.
    ASSERT_NO_THROW(waiting.push_back(send("last", kLong)));
    // 10001 waiting: refused, and the queue stays as it was.
    std::string refusal = "(no exception)";
    try {
        r.SendRequest("refused", kLong);
    } catch (const std::runtime_error& e) {
        refusal = e.what();
    }
    EXPECT_EQ(refusal, "RemoteResponder(Test)::SendRequest: queue full");

    // Served newest first once the service answers: the refused request was never queued.
    peer.release();
    ASSERT_TRUE(peer.waitForRequests(2));
    EXPECT_EQ(peer.requests().at(1), "last");
    EXPECT_EQ(outcome(waiting.back()), "reply:last");
    // The queue drains before the test ends: 10000 round trips, slow under a sanitizer.
    EXPECT_EQ(outcome(waiting.front(), 90s), "reply:waiting");
}

TEST_F(RemoteRequesterTest, LateReplyIsNotTakenForTheNextRequest) {
    peer.script(PeerAction::reply("one"));
    peer.script(PeerAction::hold("late"));
    peer.setDefault(PeerAction::reply("fresh"));
    pointAt(peer.port());
    start();

    Reply one = send("one", 10000);
    EXPECT_EQ(outcome(one), "reply:one");
    Reply missed = send("missed", 150);
    EXPECT_EQ(outcome(missed), "(no reply)");
    peer.release();  // the reply to "missed" leaves now, after its deadline
    Reply next = send("next", 10000);
    EXPECT_EQ(outcome(next), "reply:fresh");

    const std::string at = address(peer.port());
    EXPECT_EQ(connectionLines(), (std::vector<std::string>{"RemoteRequester(Test) will attempt to connect to " + at,
                                                           "RemoteRequester(Test) connected to " + at,
                                                           "RemoteRequester(Test) disconnected from " + at,
                                                           "RemoteRequester(Test) connected to " + at}));
}

TEST_F(RemoteRequesterTest, SocketFailureWhileServingReachesTheCallerAndTheQueueRecovers) {
    // After a two-frame reply the REQ socket is still mid-reply, so the next send fails.
    peer.script(PeerAction::multipart({"one", "two"}));
    peer.setDefault(PeerAction::reply("after"));
    pointAt(peer.port());
    start();
    const std::string failure = "zmq_send(" + address(peer.port()) + ") failed: -1/EFSM";

    Reply first = send("first");
    EXPECT_EQ(outcome(first), "reply:one");
    Reply broken = send("broken");
    ASSERT_EQ(broken.wait_for(kLimit), std::future_status::ready);
    // Kept until the messaging thread is done with the same exception object (it logs it and begins a new
    // cycle): the C++ run-time's reference count on it is invisible to the thread sanitizer.
    std::exception_ptr error;
    try {
        broken.get();
    } catch (...) {
        error = std::current_exception();
    }
    EXPECT_TRUE(log.waitForText(LogSeverity::Error, "RemoteRequester(Test) error: " + failure));
    EXPECT_TRUE(log.waitForText(LogSeverity::Debug, "RemoteRequester(Test) disconnected from " + address(peer.port())));
    ASSERT_TRUE(error) << "the socket's failure should reach the caller";
    try {
        std::rethrow_exception(error);
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), failure);
    }

    Reply later = send("later");
    EXPECT_EQ(outcome(later), "reply:after");
    EXPECT_EQ(peer.requests(), (std::vector<std::string>{"first", "later"}));
}

TEST_F(RemoteRequesterTest, ServiceThatGoesAwayAndComesBackIsServedAgain) {
    peer.setDefault(PeerAction::reply("here"));
    pointAt(peer.port());
    start();

    Reply before = send("before");
    EXPECT_EQ(outcome(before), "reply:here");
    peer.stop();
    Reply meanwhile = send("meanwhile", 300);
    EXPECT_EQ(outcome(meanwhile), "(no reply)");
    peer.start();
    Reply after = send("after");
    EXPECT_EQ(outcome(after), "reply:here");

    const std::string at = address(peer.port());
    EXPECT_EQ(count(LogSeverity::Debug, "RemoteRequester(Test) disconnected from " + at), 1u);
    EXPECT_EQ(count(LogSeverity::Debug, "RemoteRequester(Test) connected to " + at), 2u);
}

TEST_F(RemoteRequesterTest, PortThatIsNotANumberFailsEachCycleWithoutSpinning) {
    programData.writeConfig("TEST_PORT=abc\n");
    start();

    const auto sent = Clock::now();
    Reply reply = send("ping", 300);
    EXPECT_EQ(outcome(reply), "(no reply)");  // ended by the timeout thread
    EXPECT_GE(Clock::now() - sent, 300ms - kSlack);

    const auto errorLines = [&] {
        const auto lines = log.lines();
        return std::count_if(lines.begin(), lines.end(), [](const CapturedLine& l) { return l.text == kBadPortError; });
    };
    ASSERT_TRUE(eventually([&] { return errorLines() >= 2; })) << "it keeps trying";
    EXPECT_EQ(count(LogSeverity::Error, kBadPortError), static_cast<std::size_t>(errorLines())) << "at level 0";

    // A window in which a spinning thread would write thousands of lines.
    const auto before = errorLines();
    std::this_thread::sleep_for(1s);
    EXPECT_LE(errorLines() - before, 20);

    // Once the setting is mended, requests are served again.
    pointAt(peer.port());
    Reply mended = send("mended", 20000);
    EXPECT_EQ(outcome(mended), "reply:mended");
}

TEST_F(RemoteRequesterTest, ChangedPortTakesEffectAfterTheNextRequestWithoutReply) {
    FakeReplyPeer other(PeerAction::reply("from the other"));
    peer.setDefault(PeerAction::reply("from the first"));
    pointAt(peer.port());
    start();

    Reply first = send("first");
    EXPECT_EQ(outcome(first), "reply:from the first");
    pointAt(other.port());
    Reply stillConnected = send("still connected");
    EXPECT_EQ(outcome(stillConnected), "reply:from the first");
    peer.setDefault(PeerAction::drop());
    Reply unanswered = send("unanswered", 200);
    EXPECT_EQ(outcome(unanswered), "(no reply)");
    Reply moved = send("moved");
    EXPECT_EQ(outcome(moved), "reply:from the other");

    EXPECT_EQ(connectionLines(),
              (std::vector<std::string>{"RemoteRequester(Test) will attempt to connect to " + address(peer.port()),
                                        "RemoteRequester(Test) connected to " + address(peer.port()),
                                        "RemoteRequester(Test) disconnected from " + address(peer.port()),
                                        "RemoteRequester(Test) will attempt to connect to " + address(other.port()),
                                        "RemoteRequester(Test) connected to " + address(other.port())}));
}

// Destroying the requester never abandons a caller: every waiting request still gets its value, and then
// both threads end, whatever state the connection is in.
enum class Service { Replies, NotListening, PortNotANumber };

void PrintTo(Service service, std::ostream* out) {
    static const char* const names[] = {"Replies", "NotListening", "PortNotANumber"};
    *out << names[static_cast<int>(service)];
}

class RemoteRequesterDestructionTest : public RemoteRequesterTest, public ::testing::WithParamInterface<Service> {};

TEST_P(RemoteRequesterDestructionTest, WaitingRequestsAllEndAndThenBothThreadsEnd) {
    zirktest::UnusedPort nobody;
    const bool replies = GetParam() == Service::Replies;
    switch (GetParam()) {
    case Service::Replies: pointAt(peer.port()); break;
    case Service::NotListening: pointAt(nobody.port()); break;
    case Service::PortNotANumber: programData.writeConfig("TEST_PORT=abc\n"); break;
    }
    peer.script(PeerAction::hold("first reply"));
    start();
    EXPECT_TRUE(eventually([] { return threadListed("RemoteRequesterMessagingTest"); }));
    EXPECT_TRUE(eventually([] { return threadListed("RemoteRequesterTimeoutTest"); }));

    const std::int64_t timeoutMs = replies ? kLong : 300;
    Reply first = send("first", timeoutMs);
    if (replies) {
        ASSERT_TRUE(peer.waitForRequests(1));  // the messaging thread is busy with it
    }
    Reply second = send("second", timeoutMs);
    Reply third = send("third", timeoutMs);
    requester.reset();
    peer.release();

    ASSERT_EQ(outcome(first), replies ? "reply:first reply" : "(no reply)");
    ASSERT_EQ(outcome(second), replies ? "reply:second" : "(no reply)");
    ASSERT_EQ(outcome(third), replies ? "reply:third" : "(no reply)");
    EXPECT_TRUE(eventually([] { return !threadListed("RemoteRequesterMessagingTest"); }));
    EXPECT_TRUE(eventually([] { return !threadListed("RemoteRequesterTimeoutTest"); }));
}

INSTANTIATE_TEST_SUITE_P(Service, RemoteRequesterDestructionTest,
                         ::testing::Values(Service::Replies, Service::NotListening, Service::PortNotANumber),
                         [](const ::testing::TestParamInfo<Service>& service) {
                             return ::testing::PrintToString(service.param);
                         });

}  // namespace
