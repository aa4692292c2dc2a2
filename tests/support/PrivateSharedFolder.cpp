/*
 * Forks children that get a fresh tmpfs as /dev/shm in a mount namespace of their own, or that
 * switch to another user id before running a body. If setting up the folder fails, the child sends
 * one text and exits with kUnavailable. The parent turns that one report into run.unavailable.
 * startAsUser forks without waiting, and waitForProcess reaps the child.
 */
#include "support/PrivateSharedFolder.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zirktest {
namespace {

// Read as "no private folder" only together with exactly one report from the child.
constexpr int kUnavailable = 77;

// Called straight after the failing call, before anything else can change errno.
std::string failed(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

// Why the calling process could not get a /dev/shm of its own; empty once it has one.
std::string enterPrivateSharedFolder() {
    if (::unshare(CLONE_NEWNS) != 0) return failed("a mount namespace of its own (unshare, needs root)");
    // Nothing mounted here reaches the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("private mounts");
    // The tmpfs hides the machine's /dev/shm only inside this namespace; mode 1777 lets any user
    // create objects, while only owners remove them.
    if (::mount("zirktest", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return failed("a tmpfs on /dev/shm");
    return {};
}

[[noreturn]] void runAs(uid_t uid, const std::function<int()>& body) {
    // The group id is the user id, so kOtherUser 47011 runs with group 47011.
    const gid_t gid = static_cast<gid_t>(uid);
    // Groups and group id change first, since once the user id drops root the process may no
    // longer change them.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
        ::_exit(kCannotBecomeUser);
    ::_exit(body());
}

}  // namespace

PrivateFolderRun runWithPrivateSharedFolder(const std::function<int(const ChildChannel&)>& body,
                                            std::chrono::seconds deadline) {
    ChildOptions options;
    options.captureOutput = true;
    ChildProcess child(
        [&](const ChildChannel& parent) -> int {
            const std::string why = enterPrivateSharedFolder();
            if (!why.empty()) {
                parent.sendText(why);
                return kUnavailable;
            }
            return body(parent);
        },
        options);
    PrivateFolderRun run;
    run.child = child.finish(deadline);
    if (run.child.exited && run.child.exitCode == kUnavailable && run.child.reports.size() == 1)
        run.unavailable = run.child.reports.front();
    return run;
}

pid_t startAsUser(uid_t uid, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    // The child never returns here, because runAs ends with _exit; a failed fork returns -1.
    if (pid == 0) runAs(uid, body);
    return pid;
}

int waitForProcess(pid_t pid) {
    int status = 0;
    // Retried only on EINTR; any other failure returns status 0.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

int runAsUser(uid_t uid, const std::function<int()>& body) {
    const pid_t pid = startAsUser(uid, body);
    return pid < 0 ? -1 : waitForProcess(pid);
}

}  // namespace zirktest
