/*
 * Forks a child that runs a test's body and talks to the test over a stream socket pair, and
 * optionally captures the child's standard output and error through two pipes. start() flushes
 * what is buffered, forks, and in the child redirects the streams and ends with the body's code or
 * kBodyThrew. The test keeps one socket end as its channel and the pipes' read ends; finish()
 * polls them all until each reaches its end or the deadline passes, then reaps the child.
 * closeChannel, closeOutput and reap each do nothing the second time, so wait, kill, finish and
 * the destructor may follow one another in any order.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <system_error>

namespace zirktest {
namespace {

// Ready to read within `timeout` (a closed other end counts as ready: the read then sees the end).
bool readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    // Only one descriptor is polled, so 1 means ready; a hang-up also sets revents and gives 1.
    return rc == 1;
}

// Resetting to -1 makes a second call do nothing, as when the Pipe destructor meets an end that
// start() swapped away.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Both ends are close-on-exec; the destructor closes whichever end it still holds.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeFd(read);
        closeFd(write);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

// std::exit runs atexit handlers and flushes stdio buffers; _exit skips both, so output a child
// left buffered is lost.
[[noreturn]] void endChild(int code, bool normally) {
    if (normally) std::exit(code);
    ::_exit(code);
}

// Each text is a 32-bit length in this machine's byte order followed by that many bytes. For
// "first" that is 4 bytes holding 5 and then 5 bytes; an empty text is just 4 bytes holding 0 and
// still gives "". A record cut short, as when the child was killed mid-send, is dropped.
std::vector<std::string> splitTexts(const std::string& bytes) {
    std::vector<std::string> texts;
    std::size_t at = 0;
    while (bytes.size() - at >= sizeof(std::uint32_t)) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at, sizeof size);
        at += sizeof size;
        // Comparing against the bytes left, not at + size, keeps a large length from wrapping the
        // sum.
        if (bytes.size() - at < size) break;
        texts.push_back(bytes.substr(at, size));
        at += size;
    }
    return texts;
}

}  // namespace

// A socket rather than a pipe: a send to a side that has gone fails instead of raising SIGPIPE.
bool ChildChannel::sendBytes(const char* data, std::size_t size) const {
    // send may take fewer bytes than asked, so the rest is sent until all have gone.
    while (size > 0) {
        const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // In the child a gone test ends the child at once, without exit handlers.
            if (inChild_) ::_exit(kTestGone);
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool ChildChannel::send(std::uint32_t word) const {
    return sendBytes(reinterpret_cast<const char*>(&word), sizeof word);
}

void ChildChannel::sendText(const std::string& text) const {
    const auto size = static_cast<std::uint32_t>(text.size());
    // The text follows only when its length went, so the reader never sees bytes without their
    // length.
    if (sendBytes(reinterpret_cast<const char*>(&size), sizeof size)) sendBytes(text.data(), text.size());
}

bool ChildChannel::receive(std::uint32_t& word) const {
    if (fd_ < 0) return false;
    // One deadline covers the whole word, so a word arriving in pieces still waits at most
    // kChildPatience in all.
    const auto deadline = std::chrono::steady_clock::now() + kChildPatience;
    std::size_t have = 0;
    auto* bytes = reinterpret_cast<char*>(&word);
    while (have < sizeof word) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A closed other end reads as ready, and the read below then returns 0 and fails at once.
        if (left.count() <= 0 || !readable(fd_, left)) return false;
        const ssize_t n = ::read(fd_, bytes + have, sizeof word - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        have += static_cast<std::size_t>(n);
    }
    return true;
}

std::uint32_t ChildChannel::receive() const {
    std::uint32_t word = 0;
    return receive(word) ? word : kNothing;
}

std::string ChildResult::describe() const {
    std::string text = timedOut ? "timed out" : exited ? "exit code " + std::to_string(exitCode) : "killed by a signal";
    return text + "\n--- stdout ---\n" + out + "--- stderr ---\n" + err + "---";
}

void ChildProcess::start(const std::function<int(const ChildChannel&)>& body, ChildOptions options) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    std::optional<Pipe> out, err;
    if (options.captureOutput) {
        out.emplace();
        err.emplace();
    }
    // Whatever this process has buffered would otherwise be written twice, once by each process.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid_ == 0) {
        ::close(ends[0]);
        if (options.captureOutput) {
            ::dup2(out->write, STDOUT_FILENO);
            ::dup2(err->write, STDERR_FILENO);
            // The dup2 copies are not close-on-exec; resetting closes the original pipe ends, read
            // ends included, leaving the child only its two redirected streams.
            out.reset();
            err.reset();
        }
        try {
            // A body that returns ends here; only a thrown exception reaches the second endChild.
            endChild(body(ChildChannel(ends[1], true)), options.normalExit);
        } catch (const std::exception& e) {
            std::cerr << "child failed: " << e.what() << std::endl;
        } catch (...) {
            std::cerr << "child failed" << std::endl;
        }
        endChild(kBodyThrew, options.normalExit);
    }
    ::close(ends[1]);
    channel_ = ChildChannel(ends[0], false);
    if (options.captureOutput) {
        // The read ends move into out_ and err_, leaving -1 behind, so the Pipe destructors at
        // return close only the write ends; an open write end here would keep finish() from ever
        // seeing the streams end.
        std::swap(out_, out->read);
        std::swap(err_, err->read);
    }
}

ChildProcess::~ChildProcess() {
    // Closing first lets a child blocked on the channel see its end before kill.
    closeChannel();
    closeOutput();
    if (pid_ > 0) kill();
}

void ChildProcess::closeChannel() {
    if (channel_.fd() >= 0) ::close(channel_.fd());
    channel_ = ChildChannel(-1, false);
}

void ChildProcess::closeOutput() {
    closeFd(out_);
    closeFd(err_);
}

int ChildProcess::reap() {
    if (pid_ > 0) {
        // The status stays in status_, so later calls return it without waiting again.
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    return status_;
}

int ChildProcess::waitStatus() {
    closeChannel();
    return reap();
}

int ChildProcess::wait() {
    const int status = waitStatus();
    // An exit with 7 gives 7; a child ended by SIGKILL gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ChildProcess::kill() {
    // SIGKILL goes before the channel closes, so the child cannot act on seeing the end.
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    closeChannel();
    return reap();
}

ChildResult ChildProcess::finish(std::chrono::seconds deadline) {
    ChildResult result;
    std::string textBytes;
    struct Source {
        int fd;
        std::string* into;
    };
    // The channel is always read too, so its texts are gathered and its end tells when the child
    // has gone.
    std::vector<Source> open{{channel_.fd(), &textBytes}};
    if (out_ >= 0) open.push_back({out_, &result.out});
    if (err_ >= 0) open.push_back({err_, &result.err});
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!open.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        std::vector<pollfd> fds;
        for (const auto& source : open) fds.push_back({source.fd, POLLIN, 0});
        // An interrupted poll leaves every revents at 0, so the loop simply polls again with what
        // time is left.
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
        // Walking backwards lets open[i] be erased while the lower indices still match fds.
        for (std::size_t i = fds.size(); i-- > 0;) {
            if (fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0)
                open[i].into->append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    closeOutput();
    // Past the deadline the child is killed, so exited stays false and the status is the signal's.
    const int status = result.timedOut ? kill() : waitStatus();
    result.exited = !result.timedOut && WIFEXITED(status);
    if (result.exited) result.exitCode = WEXITSTATUS(status);
    result.reports = splitTexts(textBytes);
    return result;
}

ChildResult runInChild(const std::function<void(const ChildChannel&)>& body, std::chrono::seconds deadline) {
    // Both captureOutput and normalExit, so exit handlers run and their output is captured.
    ChildProcess child(body, ChildOptions{true, true});
    return child.finish(deadline);
}

}  // namespace zirktest
