#pragma once
// A /dev/shm of a test's own, and processes of other users in it: what other users and programs on the
// machine can put in the folder that every one of them shares, seen without meeting any other process. Both
// need root (a mount namespace, and another user id); where they cannot be had, the test says why and skips.

#include "support/ChildProcess.h"

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>

namespace zirktest {

// A user id no account has, for a peer of another user.
constexpr uid_t kOtherUser = 47011;
constexpr uid_t kSecondOtherUser = 47012;

struct PrivateFolderRun {
    std::string unavailable;  // why no private folder could be had; the body did not run
    ChildResult child;        // the body's exit code and texts
};

// Runs `body` in a forked child whose /dev/shm is a fresh tmpfs (mode 1777, like the machine's) in a mount
// namespace of its own; it and everything in it go when the child and its own children have ended.
PrivateFolderRun runWithPrivateSharedFolder(const std::function<int(const ChildChannel&)>& body,
                                            std::chrono::seconds deadline = std::chrono::seconds(120));

// Runs `body` in a forked child as `uid` (its group too) and waits for it: the raw wait status. A child that
// cannot become that user ends with kCannotBecomeUser.
constexpr int kCannotBecomeUser = 78;
int runAsUser(uid_t uid, const std::function<int()>& body);

// Waits for a child of this process to end: the raw wait status.
int waitForProcess(pid_t pid);

// Starts `body` in a forked child as `uid` and returns its process id without waiting; the caller ends it.
pid_t startAsUser(uid_t uid, const std::function<int()>& body);

}  // namespace zirktest
