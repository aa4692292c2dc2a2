#pragma once
// Runs part of a test in a forked child process, for what can only be seen from another process: objects
// and locks shared between processes, what a process writes to its console streams, and what happens while
// it exits. Fork before the test starts threads of its own: only the forking thread goes on in the child.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace zirktest {

// How long either side waits for the other's next message; only a broken build waits this long.
constexpr std::chrono::seconds kChildPatience{30};

// One end of the two-way channel between a test and its child. Every step waits for the other side's
// message, so nothing depends on timing; a side that ends closes its end, so the other's receive fails at
// once instead of hanging.
class ChildChannel {
public:
    // What receive() gives when nothing came.
    static constexpr std::uint32_t kNothing = 0xDEADu;
    // The exit code of a child whose send found the test gone.
    static constexpr int kTestGone = 90;

    ChildChannel(int fd, bool inChild) : fd_(fd), inChild_(inChild) {}

    // False when the other side has gone; in the child that ends the child with kTestGone instead.
    bool send(std::uint32_t word) const;
    // False when the other side has gone or said nothing for kChildPatience.
    bool receive(std::uint32_t& word) const;
    // The next word, or kNothing.
    std::uint32_t receive() const;
    // A text of any length; runInChild gathers the child's texts as ChildResult::reports.
    void sendText(const std::string& text) const;
    // To poll the channels of several children at once.
    int fd() const { return fd_; }

private:
    bool sendBytes(const char* data, std::size_t size) const;

    int fd_;
    bool inChild_;
};

struct ChildOptions {
    // Standard output and error go to pipes that finish() reads; otherwise the child shares this process's.
    bool captureOutput = false;
    // The child ends with std::exit, so that its exit handlers and static destructors run as at any normal
    // end; otherwise with _exit, which leaves the copy of the test framework in the child alone.
    bool normalExit = false;
};

struct ChildResult {
    bool exited = false;  // ended through exit, not by a signal or the deadline
    int exitCode = -1;
    bool timedOut = false;
    std::string out;  // everything written to its standard output (with captureOutput)
    std::string err;  // everything written to its standard error (with captureOutput)
    std::vector<std::string> reports;  // the texts it sent

    // Exit status and both streams, for failure messages.
    std::string describe() const;
};

// A forked child running `body` with its end of the channel. The body returns the child's exit code, or
// nothing for 0; one that throws writes the exception to standard error and ends the child with kBodyThrew.
class ChildProcess {
public:
    static constexpr int kBodyThrew = 3;

    template <class Body>
    explicit ChildProcess(Body body, ChildOptions options = {}) {
        start(
            [&body](const ChildChannel& parent) -> int {
                if constexpr (std::is_void_v<std::invoke_result_t<Body&, const ChildChannel&>>) {
                    body(parent);
                    return 0;
                } else {
                    return static_cast<int>(body(parent));
                }
            },
            options);
    }
    // A child still running is killed: a test that failed half-way must not wait for it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    const ChildChannel& channel() const { return channel_; }

    // Closes the test's end of the channel, which ends a child waiting on it, and waits for the child to
    // end. The exit code, or -1 when it did not exit normally.
    int wait();
    // The same, with the raw wait status, for a test that looks at the signal that ended the child.
    int waitStatus();
    // Ends the child at once with SIGKILL; the raw wait status.
    int kill();
    // Reads the captured streams and the child's texts until it ends, at most `deadline` (then it is
    // killed and timedOut is set).
    ChildResult finish(std::chrono::seconds deadline);

private:
    void start(const std::function<int(const ChildChannel&)>& body, ChildOptions options);
    void closeChannel();
    void closeOutput();
    int reap();

    int pid_ = -1;
    int status_ = 0;
    ChildChannel channel_{-1, false};
    int out_ = -1;
    int err_ = -1;
};

// Runs `body` in a child with captured streams that ends normally, and waits for it to end: the shape of a
// test of what a process writes while it runs and exits.
ChildResult runInChild(const std::function<void(const ChildChannel&)>& body,
                       std::chrono::seconds deadline = std::chrono::seconds(60));

}  // namespace zirktest
