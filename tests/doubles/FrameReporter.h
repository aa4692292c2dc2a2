#pragma once
// FrameReporter: tells what a FakeCompositor received, one line per newly completed frame of each layer,
// for the program's --report option and the frame-submission example:
//
//   frame layer=0 left=1:640x480:28:1a2b3c4d right=2:640x480:28:5e6f7a8b
//
// The layer is its number in the order the fake made its layers (FakeLayer::number: a layer of a gone client
// that is announced again gets a new one); each eye gives the frame number of its record,
// then its shared texture's width x height, DXGI_FORMAT number and the CRC-32 (as zlib computes it, eight
// hex digits) of the texture's bytes, rows top first, 4 bytes a pixel without padding. A frame whose
// textures cannot be read, or a block that cannot be read at all (a bufferIndex above 1, a lock held past
// the limit; told once, until its trouble changes), gives
//
//   unreadable layer=0 left=3 right=4: <why>
//   unreadable layer=0: <why>
//
// The textures are read while the fake holds the block's lock, so each line's pixels are those of the frame
// it names. Each poll looks at every block, and the fake holds the textures a block's records name from its
// first look on (FakeCompositor.h): a frame completed right before its client let go of its textures is
// still read, once a poll has seen those textures named.
//
// A frame is new when either eye's frame number differs from the layer's last reported frame; a block
// whose completed records are still empty (frame number 0) is not reported. The fake is polled: a client
// that completes frames faster than the poll has only the latest of them reported, so a client that wants
// every frame seen waits for each frame's line before it submits the next.

#include "doubles/FakeCompositor.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zirktest {

// The CRC-32 of the pixels' bytes as the texture holds them.
std::uint32_t pixelsCrc32(const EyePixels& eye);

class FrameReporter {
public:
    // A block whose lock stays held past `lockLimit` is unreadable for that look (by default the client's
    // own bound on the lock). The reporter is a frame reader of the compositor (FakeCompositor::addFrameReader)
    // for its whole life: a layer whose client let go of it is kept until a poll has read its last frame.
    explicit FrameReporter(FakeCompositor& compositor,
                           std::chrono::milliseconds lockLimit = std::chrono::milliseconds(2000));
    // Stops polling (joins the thread).
    ~FrameReporter();
    FrameReporter(const FrameReporter&) = delete;
    FrameReporter& operator=(const FrameReporter&) = delete;

    // One look at every layer on the calling thread: the lines of the frames new since the last look.
    std::vector<std::string> poll();

    // Polls every `interval` on a thread of its own, handing each line to `emit` (called on that thread).
    // Once only.
    void start(std::function<void(const std::string&)> emit,
               std::chrono::milliseconds interval = std::chrono::milliseconds(2));
    void stop();

private:
    FakeCompositor& compositor_;
    const std::chrono::milliseconds lockLimit_;
    std::mutex pollMutex_;
    std::map<std::string, std::string> reported_;  // by GUID, under pollMutex_

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread poller_;
};

}  // namespace zirktest
