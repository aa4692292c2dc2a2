#pragma once
// A double's program started for a test: its standard output is read until it prints "port N" (it listens
// from then on), and it is stopped with SIGTERM, or killed and reaped when the test leaves early, so that no
// orphan keeps serving or holds the test's output open.

#include <string>
#include <vector>

#include <sys/types.h>

namespace zirktest {

class ServingProgram {
public:
    // Starts `program` with `arguments`; port() is 0 when it could not be started or printed no port.
    ServingProgram(const std::string& program, const std::vector<std::string>& arguments);
    ~ServingProgram();
    ServingProgram(const ServingProgram&) = delete;
    ServingProgram& operator=(const ServingProgram&) = delete;

    int port() const { return port_; }
    // Sends SIGTERM and waits for the program's end: its exit code, or -1 when it did not exit by itself
    // (a signal ended it, or it had not started).
    int terminate();

private:
    pid_t pid_ = 0;
    int port_ = 0;
};

}  // namespace zirktest
