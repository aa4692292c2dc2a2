// zirk_fake_runtime_service [--port N] [--simulate]
//
// Serves the fake runtime service on 127.0.0.1 (a free port unless --port is given), prints "port <N>"
// once it listens, and runs until SIGINT or SIGTERM; its mappings and event close on the way out. A port
// that another program listens on ends it at once with "port <N> is already in use"
// (doubles/StopSignals.h). With --simulate the gaze, head pose and headset state move at about 60 Hz.

#include "doubles/FakeRuntimeService.h"
#include "doubles/StopSignals.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace {

int usage(const char* program) {
    std::fprintf(stderr, "usage: %s [--port N] [--simulate]\n", program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    bool simulate = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--simulate") {
            simulate = true;
        } else if (argument == "--port" && i + 1 < argc) {
            try {
                std::size_t used = 0;
                port = std::stoi(argv[++i], &used);
                if (argv[i][used] != '\0' || port < 1 || port > 65535) return usage(argv[0]);
            } catch (const std::exception&) {
                return usage(argv[0]);
            }
        } else {
            return usage(argv[0]);
        }
    }

    return zirktest::runUntilStopped("zirk_fake_runtime_service", [&](zirktest::StopSignals& stop) {
        zirktest::FakeRuntimeService service(port, stop.bindPause(port));
        if (simulate) service.startSimulation();
        std::printf("port %d\n", service.port());
        std::fflush(stdout);
        stop.wait();
    });
}
