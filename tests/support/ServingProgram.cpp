/*
 * Spawns a program with its standard output going into a pipe and reads its first line for "port
 * N". It then closes the pipe, or keeps it for readLine, which cuts buffered bytes into lines
 * under a deadline. A pid_ of 0 means no program to stop. terminate sets pid_ to 0 once it has
 * reaped the program, so the destructor then only closes the pipe.
 */
#include "support/ServingProgram.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <poll.h>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zirktest {

ServingProgram::ServingProgram(const std::string& program, const std::vector<std::string>& arguments,
                               Output output) {
    int out[2];
    // Without a pipe, pid_ and port_ stay 0 and the destructor does nothing.
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The child drops the read end, so the parent's copy is the only reader.
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into `words`, which must outlive the spawn.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // pid_ is reset because a failed spawn may leave it unspecified.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    output_ = out[0];
    // The port line is read a byte at a time, so that nothing the program printed after it is taken.
    std::string first;
    char c = 0;
    while (pid_ > 0 && first.size() < 64 && ::read(output_, &c, 1) == 1 && c != '\n') first += c;
    int port = 0;
    if (pid_ > 0 && std::sscanf(first.c_str(), "port %d", &port) == 1) port_ = port;
    if (output == Output::Close) {
        ::close(output_);
        output_ = -1;
    }
}

ServingProgram::~ServingProgram() {
    if (output_ >= 0) ::close(output_);
    if (pid_ <= 0) return;
    // Asked to stop first, so that it lets go of its shared objects as any program that ends does; a killed
    // program leaves them in /dev/shm until the next process that uses the platform library.
    if (::kill(pid_, SIGTERM) == 0) {
        // Polls every 5 ms for up to kStopPatience, then kills the program and waits without a
        // bound.
        const auto deadline = std::chrono::steady_clock::now() + kStopPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            // With WNOHANG, waitpid returns 0 while the program still runs.
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::optional<std::string> ServingProgram::readLine(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Lines already buffered come first, so one read of "a\nb\n" serves two calls.
        const auto end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        if (output_ < 0) return std::nullopt;
        // The time left is recomputed every round, so retries after EINTR never stretch the wait
        // past `limit`.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd wait{output_, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char bytes[4096];
        const ssize_t got = ::read(output_, bytes, sizeof bytes);
        if (got < 0 && errno == EINTR) continue;
        // End of file or a failed read; a partial line stays in pending_.
        if (got <= 0) return std::nullopt;
        pending_.append(bytes, static_cast<std::size_t>(got));
    }
}

int ServingProgram::terminate() {
    if (pid_ <= 0) return -1;
    int status = 0;
    // Waits without a bound, unlike the destructor.
    const bool ended = ::kill(pid_, SIGTERM) == 0 && ::waitpid(pid_, &status, 0) == pid_;
    if (!ended) return -1;
    // Only a reaped program clears pid_; otherwise the destructor still tries again.
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace zirktest
