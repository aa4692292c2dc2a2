// zirk_fake_compositor [--port N] [--width W] [--height H] [--rate HZ] [--client-timeout S] [--report]
//
// Serves the fake compositor on 127.0.0.1 (a free port unless --port is given), prints "port <N>" once it
// listens, and runs until SIGINT or SIGTERM; its layer blocks and event close on the way out. A port that
// another program listens on ends it at once with "port <N> is already in use" (doubles/StopSignals.h). Started again
// on the same port, it takes over the blocks its clients still hold when they announce their layers again
// (the blocks are named after the layers' GUIDs), and so reads their frames as the one before did. Layers get
// W x H pixels per eye (default 1280 x 1280); the frame-sync event is signalled HZ times a second
// (default 90, 0 for never). With --report it then prints a line for each newly completed frame of each
// layer: its frame numbers and a CRC-32 of each eye's pixels (doubles/FrameReporter.h). A client process
// that has ended, or has sent nothing for S seconds (default 10; 0: only an ended one), is gone: its layers'
// blocks and events, and the textures of its that the report holds, are let go of, so that one program
// serves clients that come and go for days. So is a layer whose block its client (destroyed while its
// process lives on) no longer holds, once the report has read its last frame.

#include "doubles/FakeCompositor.h"
#include "doubles/FrameReporter.h"
#include "doubles/StopSignals.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

namespace {

int usage(const char* program) {
    std::fprintf(stderr, "usage: %s [--port N] [--width W] [--height H] [--rate HZ] [--client-timeout S] [--report]\n",
                 program);
    return 2;
}

// A whole decimal number in [low, high], or nothing.
bool parseNumber(const char* text, double low, double high, double& out) {
    try {
        std::size_t used = 0;
        out = std::stod(text, &used);
        return text[used] == '\0' && out >= low && out <= high;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    double port = 0, width = 1280, height = 1280, rate = zirktest::FakeCompositor::kDefaultFrameRate;
    double clientTimeout = std::chrono::duration<double>(zirktest::FakeCompositor::kDefaultClientTimeout).count();
    bool report = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--report") {
            report = true;
            continue;
        }
        if (i + 1 >= argc) return usage(argv[0]);
        const char* value = argv[++i];
        bool good = false;
        if (argument == "--port") {
            good = parseNumber(value, 1, 65535, port) && port == static_cast<int>(port);
        } else if (argument == "--width") {
            good = parseNumber(value, 1, 16384, width) && width == static_cast<int>(width);
        } else if (argument == "--height") {
            good = parseNumber(value, 1, 16384, height) && height == static_cast<int>(height);
        } else if (argument == "--rate") {
            good = parseNumber(value, 0, 1000, rate);
        } else if (argument == "--client-timeout") {
            good = parseNumber(value, 0, 1e6, clientTimeout);
        }
        if (!good) return usage(argv[0]);
    }

    // A reader of the report that went away must not end the program before its blocks are closed.
    std::signal(SIGPIPE, SIG_IGN);

    return zirktest::runUntilStopped("zirk_fake_compositor", [&](zirktest::StopSignals& stop) {
        zirktest::FakeCompositor compositor(static_cast<int>(port), stop.bindPause(static_cast<int>(port)));
        compositor.setLayerSize(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
        compositor.setFrameRate(rate);
        compositor.setClientTimeout(std::chrono::milliseconds(std::llround(clientTimeout * 1000)));
        std::printf("port %d\n", compositor.port());
        std::fflush(stdout);
        // Declared after the compositor: it stops polling before the compositor goes away.
        zirktest::FrameReporter reporter(compositor);
        if (report) {
            reporter.start([](const std::string& line) {
                std::printf("%s\n", line.c_str());
                std::fflush(stdout);
            });
        }
        stop.wait();
    });
}
