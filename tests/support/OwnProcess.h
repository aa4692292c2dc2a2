#pragma once
// For state the system reads once per process (the configuration, the log client, the trace library): a
// test that sets such state up needs a process of its own, as CTest gives every case. Run whole, a test
// program then says which test needs one instead of failing somewhere further on.

#include <stdexcept>
#include <string>

namespace zirktest {

// Thrown by claimOwnProcess when the process is not the test's own: the test stops at once instead of
// running on against what an earlier test left, and GoogleTest reports it as a failure of that test.
class NeedsOwnProcess : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// The running test reads `state` as the process has it, without setting it up: a later claim of `state` by
// another test fails. Fails the running test and throws NeedsOwnProcess when another test of this process
// set `state` up already.
void readsOncePerProcess(const std::string& state);

// `who` needs `state` as a new process has it, and leaves it as any later test may find it: fails the running
// test and throws NeedsOwnProcess when another test of this process used `state` before.
void claimFirstUse(const std::string& who, const std::string& state);

// `who` sets `state` up for the running test. Fails that test with a message naming `who`, `state` and the
// test that came first, then throws NeedsOwnProcess, when another test of this process read or claimed
// `state` before, or when this test claimed it already.
void claimOwnProcess(const std::string& who, const std::string& state);

}  // namespace zirktest
