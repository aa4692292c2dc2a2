#include "RuntimeCommon/ZmqSocket.h"
#include "doubles/FakeReplyPeer.h"
#include "support/Expect.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zirktest::FakeReplyPeer;
using zirktest::PeerAction;
using zirktest::messageOf;

ByteSpan bytesOf(const std::string& text) { return Span<char>(text).as<unsigned char>(); }

std::string textOf(ByteSpan bytes) { return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }

std::string errorLines(const zirktest::LogCapture& log) {
    std::string found;
    for (const auto& line : log.lines())
        if (line.level == LogSeverity::Error) found += line.text + "\n";
    return found;
}

TEST(ZmqResultTextTest, WritesRcAndForFailuresTheErrorNameOrNumber) {
    // Literal numbers: the names must follow this platform's errno values, not another's.
    const struct {
        std::int32_t rc;
        std::int32_t errnum;
        const char* text;
    } cases[] = {
        {0, 0, "0"},
        {7, 0, "7"},
        {3, 11, "3"},  // a success ignores errnum
        {-1, 4, "-1/EINTR"},
        {-1, 11, "-1/EAGAIN"},
        {-1, 14, "-1/EFAULT"},
        {-1, 88, "-1/ENOTSOCK"},
        {-1, 95, "-1/ENOTSUP"},
        {-1, 156384763, "-1/EFSM"},
        {-1, 156384765, "-1/ETERM"},
        {-999, 14, "-999/EFAULT"},
        {-999, 12, "-999/12"},
        {-1, 22, "-1/22"},
        {-1, 128, "-1/128"},  // ENOTSOCK and ENOTSUP of the other platform's run-time library
        {-1, 129, "-1/129"},
        {-1, 0, "-1/0"},
        {-2, -7, "-2/-7"},
    };
    for (const auto& c : cases) EXPECT_EQ(zmqResultText(ZmqResult{c.rc, c.errnum}), c.text) << c.rc << "/" << c.errnum;
}

TEST(ZmqPushSocketTest, SendWithoutPeerQueuesUntilFullThenThrowsEagain) {
    zirktest::UnusedPort nobody;
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(nobody.port());
    Zirk::ZmqPushSocket socket(endpoint, 0);
    const std::string line = "a log line";

    int sent = 0;
    std::string error = "(never full)";
    try {
        for (; sent < 1000000; ++sent) socket.send(bytesOf(line));
    } catch (const std::runtime_error& e) {
        error = e.what();
    }

    EXPECT_GT(sent, 0) << "a connected socket queues while no peer listens";
    EXPECT_EQ(error, "zmq_send(" + endpoint + " failed: -1/EAGAIN");
}

// A push socket whose connection attempts are watched through ZeroMQ's socket monitor: each failed attempt
// announces the wait before the next one.
class WatchedPushSocket : public Zirk::ZmqPushSocket {
public:
    explicit WatchedPushSocket(const std::string& endpoint) : ZmqPushSocket(endpoint, 0) {
        const std::string monitor = "inproc://push-retries";
        if (zmq_socket_monitor(socket_, monitor.c_str(), ZMQ_EVENT_CONNECT_RETRIED) != 0)
            throw std::runtime_error("zmq_socket_monitor failed");
        events_ = zmq_socket(zmqContext(), ZMQ_PAIR);
        const int patience = 2 * kPushReconnectLongestMs;
        if (events_ == nullptr || zmq_setsockopt(events_, ZMQ_RCVTIMEO, &patience, sizeof patience) != 0 ||
            zmq_connect(events_, monitor.c_str()) != 0)
            throw std::runtime_error("cannot watch the socket");
    }
    ~WatchedPushSocket() {
        zmq_socket_monitor(socket_, nullptr, 0);
        if (events_ != nullptr) zmq_close(events_);
    }
    WatchedPushSocket(const WatchedPushSocket&) = delete;
    WatchedPushSocket& operator=(const WatchedPushSocket&) = delete;

    // The wait in milliseconds that the next announced retry names; -1 when none came in time.
    int nextRetryWait() {
        // An event is two frames: the event number (16 bits) and its value (32 bits), then the endpoint.
        unsigned char head[6];
        char endpoint[256];
        if (zmq_recv(events_, head, sizeof head, 0) != static_cast<int>(sizeof head)) return -1;
        zmq_recv(events_, endpoint, sizeof endpoint, 0);
        std::uint32_t value = 0;
        std::memcpy(&value, head + 2, sizeof value);
        return static_cast<int>(value);
    }

private:
    void* events_ = nullptr;
};

// While no peer listens, the attempts to connect come ever further apart, up to the longest wait; a
// socket that tried every 100 to 200 ms for ever would keep the idle process busy.
TEST(ZmqPushSocketTest, RetriesToConnectEverLessOftenWhileNoPeerListens) {
    constexpr int kFirst = Zirk::ZmqPushSocket::kPushReconnectFirstMs;
    constexpr int kLongest = Zirk::ZmqPushSocket::kPushReconnectLongestMs;
    zirktest::UnusedPort nobody;
    WatchedPushSocket socket("tcp://127.0.0.1:" + std::to_string(nobody.port()));

    // The first retries may come before the watch began; from then on each wait doubles (ZeroMQ adds less
    // than the first wait at random to each) until the longest.
    std::vector<int> waits;
    while (waits.empty() || waits.back() < kLongest) {
        const int wait = socket.nextRetryWait();
        ASSERT_GE(wait, 0) << "no retry announced";
        waits.push_back(wait);
        ASSERT_LE(waits.size(), 10u) << "the waits do not grow: " << ::testing::PrintToString(waits);
    }
    for (std::size_t i = 1; i < waits.size(); ++i)
        EXPECT_GE(waits[i], std::min(2 * (waits[i - 1] - kFirst), kLongest)) << ::testing::PrintToString(waits);
    EXPECT_LT(waits.back(), kLongest + kFirst) << ::testing::PrintToString(waits);
}

TEST(ZmqSocketTest, MalformedEndpointFailsConnectWithTheEndpointInTheMessage) {
    const struct {
        const char* endpoint;
        int errnum;
    } cases[] = {
        {"tcp://127.0.0.1:notaport", EINVAL},
        {"no-transport-here", EINVAL},
        {"bogus://127.0.0.1:5555", EPROTONOSUPPORT},
        {"", EINVAL},
    };
    for (const auto& c : cases) {
        const std::string expected =
            "zmq_connect(" + std::string(c.endpoint) + ") failed: " + zmqResultText(ZmqResult{-1, c.errnum});
        EXPECT_EQ(messageOf([&] { ZmqReqSocket socket(c.endpoint); }), expected);
        EXPECT_EQ(messageOf([&] { Zirk::ZmqPushSocket socket(c.endpoint, 0); }), expected);
    }
}

TEST(ZmqSocketTest, RefusedOptionNamesOptionAndValue) {
    ZmqSocket socket(ZMQ_REQ, "tcp://127.0.0.1:1");
    EXPECT_EQ(messageOf([&] { socket.setOption(-5, 7); }), "zmq_setsockopt( -5, 7) failed: -1/22");
}

class ZmqReqSocketTest : public ::testing::Test {
protected:
    std::string request(ZmqReqSocket& socket, const std::string& payload, std::int64_t budgetMs = 10000) {
        const Util::Optional<ByteSpan> reply = socket.request(bytesOf(payload), budgetMs);
        return reply ? "reply:" + textOf(*reply) : "(no reply)";
    }

    FakeReplyPeer peer{PeerAction::drop()};
};

TEST_F(ZmqReqSocketTest, HandsOutEachReplyAsSent) {
    const std::string large(256 * 1024, 'x');
    const std::string binary("\0\x01\xff\x80z", 5);
    const std::vector<PeerAction> replies = {PeerAction::reply("pong"), PeerAction::reply(binary),
                                             PeerAction::reply(large), PeerAction::garbage(),
                                             PeerAction::reply("slow", 100ms)};
    for (const auto& r : replies) peer.script(r);

    ZmqReqSocket socket(peer.endpoint());
    for (const auto& r : replies) {
        const auto start = Clock::now();
        EXPECT_EQ(request(socket, "ask"), "reply:" + r.frames.at(0));
        EXPECT_GE(Clock::now() - start, r.delay);
    }
    EXPECT_EQ(peer.requests().size(), replies.size());
}

TEST_F(ZmqReqSocketTest, ZeroByteReplyIsAnEngagedEmptyViewWithoutData) {
    peer.script(PeerAction::reply(""));
    ZmqReqSocket socket(peer.endpoint());

    const Util::Optional<ByteSpan> reply = socket.request(bytesOf("ask"), 10000);

    ASSERT_TRUE(reply.engaged());
    EXPECT_EQ(reply->size(), 0u);
    EXPECT_EQ(reply->data(), nullptr);
}

TEST_F(ZmqReqSocketTest, EmptyRequestReachesThePeer) {
    peer.script(PeerAction::reply("ok"));
    ZmqReqSocket socket(peer.endpoint());
    EXPECT_EQ(request(socket, ""), "reply:ok");
    EXPECT_EQ(peer.requests(), std::vector<std::string>{""});
}

TEST_F(ZmqReqSocketTest, NoReplyWithinTheBudgetIsEmptyAfterTheBudget) {
    ZmqReqSocket socket(peer.endpoint());
    const auto start = Clock::now();

    EXPECT_EQ(request(socket, "ask", 300), "(no reply)");

    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 290ms);
    EXPECT_LT(elapsed, 10s);  // a failure net for a wait without its budget
    EXPECT_TRUE(peer.waitForRequests(1));
}

TEST_F(ZmqReqSocketTest, ReplyLaterThanTheBudgetIsNoReply) {
    // Later than any stall of the test's thread; stopping the peer drops the reply.
    peer.script(PeerAction::reply("late", 30s));
    ZmqReqSocket socket(peer.endpoint());
    EXPECT_EQ(request(socket, "ask", 100), "(no reply)");
}

TEST_F(ZmqReqSocketTest, BudgetOfZeroOrLessStillSendsWithoutWaitingForLong) {
    std::size_t expected = 0;
    for (const std::int64_t budget : {std::int64_t{0}, std::int64_t{-5}, std::numeric_limits<std::int64_t>::min()}) {
        SCOPED_TRACE(budget);
        // Connected first: a message still queued when a socket closes is dropped (linger 0).
        peer.script(PeerAction::reply("hello"));
        ZmqReqSocket socket(peer.endpoint());
        ASSERT_EQ(request(socket, "hello"), "reply:hello");

        const auto start = Clock::now();
        EXPECT_EQ(request(socket, "no time", budget), "(no reply)");
        EXPECT_LT(Clock::now() - start, 10s);  // a failure net for a wait without its budget
        expected += 2;
        EXPECT_TRUE(peer.waitForRequests(expected)) << "the request was sent all the same";
    }
    EXPECT_EQ(peer.requests().back(), "no time");
}

TEST_F(ZmqReqSocketTest, HugeBudgetStillGetsTheReply) {
    peer.script(PeerAction::reply("pong"));
    ZmqReqSocket socket(peer.endpoint());
    EXPECT_EQ(request(socket, "ask", std::numeric_limits<std::int64_t>::max()), "reply:pong");
}

// A REQ socket must read its whole reply before it may send again; otherwise the next request fails with
// the socket's state error, in the REQ form of the send message.
TEST_F(ZmqReqSocketTest, SocketLeftWaitingForAReplyCannotSendAgain) {
    const struct {
        const char* situation;
        PeerAction action;
        std::int64_t budgetMs;
        const char* first;
    } cases[] = {
        {"no reply came", PeerAction::drop(), 200, "(no reply)"},
        {"a reply of two frames", PeerAction::multipart({"one", "two"}), 10000, "reply:one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.situation);
        peer.script(c.action);
        ZmqReqSocket socket(peer.endpoint());
        EXPECT_EQ(request(socket, "first", c.budgetMs), c.first);
        EXPECT_EQ(messageOf([&] { request(socket, "second"); }),
                  "zmq_send(" + peer.endpoint() + ") failed: -1/EFSM");
    }
}

TEST_F(ZmqReqSocketTest, ClosingTwiceIsHarmless) {
    zirktest::LogCapture log;
    peer.script(PeerAction::reply("pong"));
    {
        ZmqReqSocket received(peer.endpoint());
        ASSERT_EQ(request(received, "ask"), "reply:pong");
        received.close();
        received.close();
    }  // and the destructor closes once more
    {
        ZmqReqSocket neverReceived(peer.endpoint());
        neverReceived.close();
        neverReceived.close();
    }
    EXPECT_EQ(errorLines(log), "");
}

}  // namespace
