#pragma once
// A double's program started for a test: its standard output is read until it prints "port N" (it listens
// from then on), and it is stopped with SIGTERM, or killed and reaped when it does not stop within
// kStopPatience, so that no orphan keeps serving or holds the test's output open.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zirktest {

// How long the destructor waits for a program it asked to stop; only a hung program takes this long.
constexpr std::chrono::seconds kStopPatience{10};

class ServingProgram {
public:
    // Whether the output after the port line is read by the test (readLine) or let go.
    enum class Output { Close, Keep };

    // Starts `program` with `arguments`; port() is 0 when it could not be started or printed no port.
    // With Output::Keep the test must read what the program prints, or a full pipe stops the program.
    ServingProgram(const std::string& program, const std::vector<std::string>& arguments,
                   Output output = Output::Close);
    ~ServingProgram();
    ServingProgram(const ServingProgram&) = delete;
    ServingProgram& operator=(const ServingProgram&) = delete;

    int port() const { return port_; }
    // The next line the program printed after its port line, without its newline; nothing when the
    // program's output ended or no whole line came within `limit` (Output::Keep only).
    std::optional<std::string> readLine(std::chrono::milliseconds limit);
    // Sends SIGTERM and waits for the program's end: its exit code, or -1 when it did not exit by itself
    // (a signal ended it, or it had not started).
    int terminate();

private:
    pid_t pid_ = 0;
    int port_ = 0;
    int output_ = -1;     // the pipe's read end, kept with Output::Keep
    std::string pending_;  // bytes read past the last whole line
};

}  // namespace zirktest
