#pragma once
// A log collector for tests: a ZeroMQ PULL socket on 127.0.0.1 that keeps every frame it receives, and a
// parser for the frames the log client sends.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zirktest {

// One collector frame taken apart. Escaped pieces are given both as sent and unescaped.
struct LogFrame {
    std::string version;     // the text before the first piece
    std::string pieceOrder;  // the piece keys in the order they came, e.g. "letM"
    bool hasLevel = false;
    std::string level;       // the level piece unescaped, e.g. "W"
    std::string tag;         // the tag as sent, "_e" included
    std::string exePath;     // the tag's path unescaped
    std::string timeDigits;  // without "_t"
    std::string message;     // everything after the first unescaped "_M"
};

// Throws std::runtime_error when the frame has no "_M" piece, an unknown or repeated piece, or ends in an
// unfinished escape before "_M".
LogFrame parseLogFrame(const std::string& frame);
// The microseconds the base-64 time digits stand for; throws on a character outside the alphabet.
std::uint64_t decodeLogTime(const std::string& digits);
// The message of a frame, or an empty string for a frame that does not parse.
std::string logMessageOf(const std::string& frame);

class FakeLogCollector {
public:
    using Frames = std::vector<std::string>;

    // Binds tcp://127.0.0.1:<port>; 0 takes any free port.
    explicit FakeLogCollector(int port = 0);
    ~FakeLogCollector();
    FakeLogCollector(const FakeLogCollector&) = delete;
    FakeLogCollector& operator=(const FakeLogCollector&) = delete;

    int port() const { return port_; }
    Frames frames() const;
    std::size_t frameCount() const;
    // Forgets the frames received so far (for long runs that only count them).
    void clearFrames();
    std::vector<std::string> messages() const;

    // Waits until `done` holds for the frames received so far; false when it did not within `timeout`,
    // which only a broken build should ever reach. `done` runs under the lock the receive thread needs, on
    // every new frame: keep it cheap (look at each frame once).
    bool waitFor(const std::function<bool(const Frames&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    bool waitForFrames(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Waits for a frame whose message is exactly `message`.
    bool waitForMessage(const std::string& message,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    // Closes the socket and ends the receive thread; frames received so far stay readable. Runs once.
    void stop();

private:
    void receiveLoop();

    void* context_ = nullptr;
    void* socket_ = nullptr;
    int port_ = 0;
    std::thread receiver_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Frames frames_;
};

}  // namespace zirktest
