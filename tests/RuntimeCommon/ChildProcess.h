#pragma once
// Runs a piece of a test in a forked child process, for what can only be seen from outside a process:
// what it writes to its console streams, and what happens while it exits.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zirktest {

// Sends records from the child to the parent over a pipe of its own, apart from the console streams.
class ChildReport {
public:
    explicit ChildReport(int fd) : fd_(fd) {}
    void send(const std::string& record) const;

private:
    int fd_;
};

struct ChildResult {
    bool exited = false;  // ended through exit, not by a signal or the deadline
    int exitCode = -1;
    bool timedOut = false;
    std::string out;  // everything written to its standard output
    std::string err;  // everything written to its standard error
    std::vector<std::string> reports;

    // Exit status and both streams, for failure messages.
    std::string describe() const;
};

// Runs `body` in a forked child whose standard output and error go to pipes, and waits for it to end, at most
// `deadline` (then it is killed and timedOut is set). After `body` returns, the child ends with std::exit(0), so
// its exit handlers and static destructors run as at any normal end; an exception from `body` is written to
// its standard error and ends it with exit code 3. Call it before this process starts any thread.
ChildResult runInChild(const std::function<void(const ChildReport&)>& body,
                       std::chrono::seconds deadline = std::chrono::seconds(60));

}  // namespace zirktest
