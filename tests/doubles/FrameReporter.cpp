#include "doubles/FrameReporter.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>
#include <stdexcept>

namespace zirktest {
namespace {

std::string describeEye(std::uint64_t frameNumber, const EyePixels& eye) {
    char text[96];
    std::snprintf(text, sizeof text, "%llu:%ux%u:%u:%08x", static_cast<unsigned long long>(frameNumber), eye.width,
                  eye.height, eye.format, pixelsCrc32(eye));
    return text;
}

}  // namespace

std::uint32_t pixelsCrc32(const EyePixels& eye) {
    // zlib takes at most 4 GiB - 1 a call.
    const auto* bytes = reinterpret_cast<const Bytef*>(eye.pixels.data());
    std::size_t left = eye.pixels.size() * sizeof(std::uint32_t);
    uLong crc = crc32(0L, Z_NULL, 0);
    while (left > 0) {
        const uInt chunk = left > 0x40000000u ? 0x40000000u : static_cast<uInt>(left);
        crc = crc32(crc, bytes, chunk);
        bytes += chunk;
        left -= chunk;
    }
    return static_cast<std::uint32_t>(crc);
}

FrameReporter::FrameReporter(FakeCompositor& compositor, std::chrono::milliseconds lockLimit)
    : compositor_(compositor), lockLimit_(lockLimit) {
    compositor_.addFrameReader();
}

FrameReporter::~FrameReporter() {
    stop();
    compositor_.removeFrameReader();
}

std::vector<std::string> FrameReporter::poll() {
    std::lock_guard<std::mutex> polling(pollMutex_);
    std::vector<std::string> lines;
    const std::vector<FakeLayer> layers = compositor_.layers();
    // The layers of gone clients are forgotten here too.
    for (auto it = reported_.begin(); it != reported_.end();) {
        const bool live = std::any_of(layers.begin(), layers.end(), [&](const FakeLayer& l) { return l.guid == it->first; });
        it = live ? std::next(it) : reported_.erase(it);
    }
    for (const FakeLayer& made : layers) {
        const std::string& guid = made.guid;
        const std::string layer = "layer=" + std::to_string(made.number);
        // What was last reported of the layer: its frame numbers, or why its block could not be read.
        std::string state, line;
        try {
            const CompletedLayerFrame frame = compositor_.readCompletedFrame(guid, lockLimit_);
            std::uint64_t left = frame.eyes[0].frameNumber, right = frame.eyes[1].frameNumber;
            if (left == 0 && right == 0) continue;
            if (reported_[guid] == std::to_string(left) + " " + std::to_string(right)) continue;
            try {
                // Read again with the pixels, so that the numbers reported are those of the textures read.
                const CompletedLayerImage image = compositor_.readCompletedImage(guid, lockLimit_);
                left = image.frame.eyes[0].frameNumber;
                right = image.frame.eyes[1].frameNumber;
                line = "frame " + layer + " left=" + describeEye(left, image.eyes[0]) +
                       " right=" + describeEye(right, image.eyes[1]);
            } catch (const std::runtime_error& e) {
                line = "unreadable " + layer + " left=" + std::to_string(left) + " right=" + std::to_string(right) +
                       ": " + e.what();
            }
            state = std::to_string(left) + " " + std::to_string(right);
        } catch (const std::out_of_range&) {
            // Let go of since layers() (its client is gone): nothing to tell.
            continue;
        } catch (const std::runtime_error& e) {
            // A broken block (a bufferIndex above 1, a lock held for ever) is told once, not at every poll.
            state = e.what();
            if (reported_[guid] == state) continue;
            line = "unreadable " + layer + ": " + e.what();
        }
        reported_[guid] = state;
        lines.push_back(std::move(line));
    }
    return lines;
}

void FrameReporter::start(std::function<void(const std::string&)> emit, std::chrono::milliseconds interval) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (poller_.joinable()) throw std::logic_error("FrameReporter: started twice");
    poller_ = std::thread([this, emit = std::move(emit), interval] {
        std::unique_lock<std::mutex> waiting(mutex_);
        while (!wake_.wait_for(waiting, interval, [this] { return stopping_; })) {
            waiting.unlock();
            for (const std::string& line : poll()) emit(line);
            waiting.lock();
        }
    });
}

void FrameReporter::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (poller_.joinable()) poller_.join();
}

}  // namespace zirktest
