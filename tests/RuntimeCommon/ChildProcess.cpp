/*
 * Forks a child whose standard output, standard error and a third report pipe are read by the
 * parent with poll until all three close or the deadline passes, then reaps it with waitpid.
 * Reports are framed as a 4-byte length in native byte order followed by the bytes, and
 * splitReports undoes that framing.
 */
#include "ChildProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace zirktest {
namespace {

// write may take only part of the buffer, so it loops; EINTR retries the same chunk.
void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write to the parent");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Closing sets the descriptor to -1, so the destructor closes only ends still open.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void closeRead() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void closeWrite() {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

// After dup2 the pipe descriptors are closed, leaving descriptors 1 and 2 as the only writers and
// the read ends to the parent; the report's write end stays for ChildReport.
[[noreturn]] void runChild(const std::function<void(const ChildReport&)>& body, Pipe& out, Pipe& err, Pipe& report) {
    ::dup2(out.write, STDOUT_FILENO);
    ::dup2(err.write, STDERR_FILENO);
    out.closeRead();
    out.closeWrite();
    err.closeRead();
    err.closeWrite();
    report.closeRead();
    try {
        body(ChildReport(report.write));
    } catch (const std::exception& e) {
        std::cerr << "child failed: " << e.what() << std::endl;
        std::exit(3);
    }
    // std::exit runs exit handlers and static destructors; the process ending closes the pipes,
    // which the parent sees as end of file.
    std::exit(0);
}

// A frame cut short is dropped: a 4+3 frame then a 4+10 frame with only 5 payload bytes yields
// only the first record.
std::vector<std::string> splitReports(const std::string& bytes) {
    std::vector<std::string> records;
    std::size_t at = 0;
    while (bytes.size() - at >= sizeof(std::uint32_t)) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at, sizeof size);
        at += sizeof size;
        if (bytes.size() - at < size) break;
        records.push_back(bytes.substr(at, size));
        at += size;
    }
    return records;
}

}  // namespace

void ChildReport::send(const std::string& record) const {
    const auto size = static_cast<std::uint32_t>(record.size());
    writeAll(fd_, reinterpret_cast<const char*>(&size), sizeof size);
    writeAll(fd_, record.data(), record.size());
}

std::string ChildResult::describe() const {
    // A timeout is reported even when the killed child's status says otherwise.
    std::string text = timedOut ? "timed out" : exited ? "exit code " + std::to_string(exitCode) : "killed by a signal";
    return text + "\n--- stdout ---\n" + out + "--- stderr ---\n" + err + "---";
}

ChildResult runInChild(const std::function<void(const ChildReport&)>& body, std::chrono::seconds deadline) {
    Pipe out, err, report;
    // Whatever this process has buffered would otherwise be written twice, once by each process.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) runChild(body, out, err, report);

    // The parent closes its write ends, otherwise its reads would never see end of file.
    out.closeWrite();
    err.closeWrite();
    report.closeWrite();
    ChildResult result;
    std::string reportBytes;
    struct Source {
        int fd;
        std::string* into;
    };
    std::vector<Source> open{{out.read, &result.out}, {err.read, &result.err}, {report.read, &reportBytes}};
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!open.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        std::vector<pollfd> fds;
        for (const auto& source : open) fds.push_back({source.fd, POLLIN, 0});
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
        // Walked from the end so erasing open[i] leaves the indices still to visit in place.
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
    int status = 0;
    // Retries while interrupted; after a timeout this reaps the killed child.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exited = !result.timedOut && WIFEXITED(status);
    if (result.exited) result.exitCode = WEXITSTATUS(status);
    result.reports = splitReports(reportBytes);
    return result;
}

}  // namespace zirktest
