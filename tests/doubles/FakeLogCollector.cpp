/*
 * Collects frames pushed to a ZeroMQ PULL socket and takes them apart for tests. The constructor
 * binds the socket and starts receiveLoop on its own thread. That thread appends each frame to
 * frames_ under mutex_ and wakes waiters through changed_; the readers and waitFor take the same
 * lock, so a waitFor predicate holds up reception while it runs. stop ends the thread and the
 * context, and the destructor calls it. parseLogFrame splits a frame into its underscore-keyed
 * pieces, and logMessageOf and waitForMessage build on it.
 */
#include "doubles/FakeLogCollector.h"

#include <zmq.h>

#include <cerrno>
#include <stdexcept>

namespace zirktest {
namespace {

// A time digit's value is its index in this string, six bits per digit.
constexpr char kTimeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

[[noreturn]] void zmqFailure(const std::string& call) {
    throw std::runtime_error("FakeLogCollector: " + call + " failed: " + zmq_strerror(zmq_errno()));
}

[[noreturn]] void badFrame(const std::string& why, const std::string& frame) {
    throw std::runtime_error("malformed log frame (" + why + "): " + frame);
}

}  // namespace

// Worked example: "1_lW_tBA_Mhi" gives version "1", pieceOrder "ltM", level "W", timeDigits "BA"
// and message "hi". Each unescaped underscore closes the piece before it, and the character after
// the underscore names the next piece.
LogFrame parseLogFrame(const std::string& frame) {
    LogFrame parsed;
    char key = 0;  // 0 while in the version
    std::string raw, plain;
    // Called at each unescaped underscore to store the text gathered since the last one under the
    // current key, then empty both buffers. The tag and time keep raw, the form as sent, while
    // version, level and exe path take plain.
    const auto finishPiece = [&] {
        switch (key) {
        case 0: parsed.version = plain; break;
        case 'l':
            parsed.hasLevel = true;
            parsed.level = plain;
            break;
        case 'e':
            parsed.tag = "_e" + raw;
            parsed.exePath = plain;
            break;
        case 't': parsed.timeDigits = raw; break;
        default: badFrame(std::string("unknown piece _") + key, frame);
        }
        raw.clear();
        plain.clear();
    };

    for (std::size_t i = 0; i < frame.size(); ++i) {
        const char c = frame[i];
        // A backslash escapes the next character, so an escaped underscore never starts a piece;
        // raw keeps both characters, plain only the escaped one.
        if (c == '\\') {
            if (i + 1 == frame.size()) badFrame("unfinished escape", frame);
            raw += c;
            raw += frame[++i];
            plain += frame[i];
            continue;
        }
        if (c != '_') {
            raw += c;
            plain += c;
            continue;
        }
        if (i + 1 == frame.size()) badFrame("lone _ at the end", frame);
        finishPiece();
        key = frame[++i];
        // The check runs after finishPiece, so the previous piece is already stored; a second _M
        // never reaches it because the first one ends the parse.
        if (parsed.pieceOrder.find(key) != std::string::npos) badFrame(std::string("repeated piece _") + key, frame);
        parsed.pieceOrder += key;
        // The message is the rest of the frame taken verbatim: escapes and underscores in it are
        // not processed, and no piece can follow it.
        if (key == 'M') {
            parsed.message = frame.substr(i + 1);
            return parsed;
        }
    }
    // Reached for an empty frame or one whose pieces never include _M.
    badFrame("no _M piece", frame);
}

// Big-endian: each digit shifts the value six bits left, so digits at positions 1 and 0 give (1 <<
// 6) | 0 = 64. An empty string gives 0, and past ten digits the high bits shift out of the 64-bit
// value.
std::uint64_t decodeLogTime(const std::string& digits) {
    const std::string alphabet(kTimeAlphabet);
    std::uint64_t value = 0;
    for (char c : digits) {
        const std::size_t digit = alphabet.find(c);
        if (digit == std::string::npos) throw std::runtime_error("not a time digit: " + std::string(1, c));
        value = (value << 6) | digit;
    }
    return value;
}

// Only std::runtime_error is caught, which covers every badFrame throw.
std::string logMessageOf(const std::string& frame) {
    try {
        return parseLogFrame(frame).message;
    } catch (const std::runtime_error&) {
        return {};
    }
}

FakeLogCollector::FakeLogCollector(int port) {
    context_ = zmq_ctx_new();
    if (context_ == nullptr) zmqFailure("zmq_ctx_new");
    try {
        socket_ = zmq_socket(context_, ZMQ_PULL);
        if (socket_ == nullptr) zmqFailure("zmq_socket");
        // Linger 0 lets the socket close without waiting on undelivered messages.
        const int linger = 0;
        if (zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger) != 0) zmqFailure("zmq_setsockopt");
        const std::string endpoint = "tcp://127.0.0.1:" + (port == 0 ? std::string("*") : std::to_string(port));
        if (zmq_bind(socket_, endpoint.c_str()) != 0) zmqFailure("zmq_bind(" + endpoint + ")");
        char bound[256] = {};
        std::size_t size = sizeof bound;
        if (zmq_getsockopt(socket_, ZMQ_LAST_ENDPOINT, bound, &size) != 0) zmqFailure("zmq_getsockopt");
        const std::string last(bound);
        port_ = std::stoi(last.substr(last.rfind(':') + 1));
        // The thread starts last, so nothing after it can throw and the catch block never has a
        // running thread to stop.
        receiver_ = std::thread([this] { receiveLoop(); });
    } catch (...) {
        if (socket_ != nullptr) zmq_close(socket_);
        zmq_ctx_term(context_);
        throw;
    }
}

FakeLogCollector::~FakeLogCollector() { stop(); }

void FakeLogCollector::stop() {
    if (context_ == nullptr) return;
    // Wakes the receive thread out of its blocking receive with ETERM; it closes the socket itself.
    zmq_ctx_shutdown(context_);
    receiver_.join();
    // Only after the join: zmq_ctx_term blocks until every socket of the context is closed, which
    // the receive thread does on its way out.
    zmq_ctx_term(context_);
    // Null marks the collector stopped, so later calls, the destructor's included, return at once.
    context_ = nullptr;
}

// Owns socket_ from the first receive to the close; stop only shuts the context down and never
// touches the socket.
void FakeLogCollector::receiveLoop() {
    zmq_msg_t message;
    // One message object is reused; each zmq_msg_recv releases the previous content before filling
    // it.
    zmq_msg_init(&message);
    for (;;) {
        const int size = zmq_msg_recv(&message, socket_, 0);
        if (size < 0) {
            // A signal interrupted the wait; any other error ends the loop.
            if (zmq_errno() == EINTR) continue;
            break;  // ETERM: stop() was called
        }
        std::string frame(static_cast<const char*>(zmq_msg_data(&message)), static_cast<std::size_t>(size));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            frames_.push_back(std::move(frame));
        }
        // Notified after the lock is released, so a woken waiter can take it at once.
        changed_.notify_all();
    }
    zmq_msg_close(&message);
    zmq_close(socket_);
    socket_ = nullptr;
}

// Returns a copy, so callers read it without holding the lock while more frames arrive.
FakeLogCollector::Frames FakeLogCollector::frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

std::size_t FakeLogCollector::frameCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
}

void FakeLogCollector::clearFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.clear();
}

std::vector<std::string> FakeLogCollector::messages() const {
    std::vector<std::string> result;
    // Frames that do not parse appear as empty strings, keeping one entry per frame.
    for (const auto& frame : frames()) result.push_back(logMessageOf(frame));
    return result;
}

bool FakeLogCollector::waitFor(const std::function<bool(const Frames&)>& done, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before the first wait and after each wakeup; on timeout wait_for
    // returns its last result.
    return changed_.wait_for(lock, timeout, [&] { return done(frames_); });
}

bool FakeLogCollector::waitForFrames(std::size_t count, std::chrono::milliseconds timeout) const {
    return waitFor([count](const Frames& frames) { return frames.size() >= count; }, timeout);
}

bool FakeLogCollector::waitForMessage(const std::string& message, std::chrono::milliseconds timeout) const {
    std::size_t checked = 0;  // frames are only ever appended (clearFrames aside), so each is parsed once
    return waitFor(
        [&](const Frames& frames) {
            // clearFrames can leave fewer frames than were already checked; the scan then starts
            // over from the first.
            if (checked > frames.size()) checked = 0;
            // The suffix test only filters, and the full parse decides. For message "x", a frame
            // ending in "_Ma_Mx" has the message "a_Mx" and is rejected.
            const std::string ending = "_M" + message;
            for (; checked < frames.size(); ++checked) {
                const std::string& frame = frames[checked];
                // Cheap test first: this runs under the lock the receive thread needs.
                if (frame.size() >= ending.size() &&
                    frame.compare(frame.size() - ending.size(), ending.size(), ending) == 0 &&
                    logMessageOf(frame) == message)
                    return true;
            }
            // checked stays at frames.size(), so the next call looks only at frames added since.
            return false;
        },
        timeout);
}

}  // namespace zirktest
