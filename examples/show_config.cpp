// Prints the configuration this machine gives the client library: where the file is looked for and the
// value of every setting the library reads.

#include "RuntimeCommon/Config.h"
#include "RuntimeCommon/SystemUtils.h"

#include <cstdio>
#include <exception>

int main() {
    const char* keys[] = {
        "ALLOW_TRACE_LOGGING", "TRACE_DLL_PATH", "LOG_SEND_HOST", "LOG_SEND_PORT", "LOG_WRITE_TO_STDOUT",
        "SYNC_SIGNAL_IS_PULSE", "AUTOSTART_SERVICE", "RUNTIME_SERVICE_NAME", "RUNTIME_IPC_PORT",
        "COMPOSITOR_CLIENT_PORT", "COMPOSITOR_CLIENT_DETAILED_LOGGING", "COMPOSITOR_CLIENT_SYNC_SUBMIT",
        "POSITION_TRACKING_CAMERA_FLOOR_OFFSET", "POSITION_TRACKING_CAMERA_HORIZ_OFFSET",
        "POSITION_TRACKING_CAMERA_DEPTH_OFFSET", "OPENGL_ENABLE_DEBUG_OUTPUT",
    };
    try {
        std::printf("executable:    %s\n", getExePath().c_str());
        std::printf("configuration: %sZirkVR.config\n", getCommonAppDataDir().c_str());
        for (const char* key : keys) std::printf("  %-40s %s\n", key, getConfigString(key).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
