// Prints the configuration this machine gives the client library: where the file is looked for, whether it
// was read and why not, and the value the library reads for every setting it uses. A value the library
// cannot read is shown as written, with what follows from it.

#include "RuntimeCommon/Config.h"
#include "RuntimeCommon/ConfigDefaults.h"
#include "RuntimeCommon/SystemUtils.h"

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace {

enum class Kind { Text, Bool, Port, Float };

struct Setting {
    const char* key;
    Kind kind;
    const char* whenUnreadable;  // what the library then does
};

constexpr const char* kPoseFails =
    "every read of a tracked pose fails with 9000 (UnknownError): zirk_Headset_getLatestPose and "
    "zirk_Compositor_waitForRenderPose";

constexpr Setting kSettings[] = {
    {"ALLOW_TRACE_LOGGING", Kind::Bool,
     "every call with a trace point fails with 9000 (UnknownError), zirk_createHeadset and the headset's reads "
     "among them"},
    {"TRACE_DLL_PATH", Kind::Text, ""},
    {"LOG_SEND_HOST", Kind::Text, ""},
    {"LOG_SEND_PORT", Kind::Port, "no log line is sent to a collector; standard error says so once"},
    {"LOG_WRITE_TO_STDOUT", Kind::Bool, "its default holds: log lines also go to standard output and error"},
    {"SYNC_SIGNAL_IS_PULSE", Kind::Bool,
     "the library fails where it signals a frame event itself: when a compositor connection resets while a "
     "render-pose wait is in progress"},
    {"AUTOSTART_SERVICE", Kind::Bool, "zirk_createHeadset fails with 9000 (UnknownError)"},
    {"RUNTIME_SERVICE_NAME", Kind::Text, ""},
    {"RUNTIME_IPC_PORT", Kind::Port,
     "the headset never reaches the runtime service: its reads answer 7 (Connect_NotConnected) until the file "
     "gives a port (it is read again at each try to connect)"},
    {"COMPOSITOR_CLIENT_PORT", Kind::Port,
     "the compositor client never connects: Compositor_isReady stays false until the file gives a port (it is "
     "read again at each try to connect)"},
    {"COMPOSITOR_CLIENT_DETAILED_LOGGING", Kind::Bool, "zirk_Headset_createCompositor fails with 9000 (UnknownError)"},
    {"COMPOSITOR_CLIENT_SYNC_SUBMIT", Kind::Bool,
     "every submit that completes a layer's frame fails with 9000 (UnknownError)"},
    {"POSITION_TRACKING_CAMERA_FLOOR_OFFSET", Kind::Float, kPoseFails},
    {"POSITION_TRACKING_CAMERA_HORIZ_OFFSET", Kind::Float, kPoseFails},
    {"POSITION_TRACKING_CAMERA_DEPTH_OFFSET", Kind::Float, kPoseFails},
    {"OPENGL_ENABLE_DEBUG_OUTPUT", Kind::Bool,
     "no OpenGL back end can be made: a submit of OpenGL textures fails with 9000 (UnknownError)"},
};

// Why the library cannot read the value, by kind. The getters decide; "nan" and "inf" are no float they take.
constexpr const char* kUnreadable[] = {"", "is not TRUE or FALSE", "is not a whole number", "is not a finite number"};
// A number outside the ports: read, but no connection can be made to it.
constexpr const char* kNoPort = "is not a port from 1 to 65535";

// File text as written, each byte that is not printable ASCII as \xHH and a backslash doubled: a byte-order
// mark or a tab in a key would otherwise be invisible, and an escape could be mistaken for text.
std::string asWritten(const std::string& text) {
    constexpr const char* kHex = "0123456789ABCDEF";
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\')
            shown += "\\\\";
        else if (byte >= 0x20 && byte < 0x7F)
            shown += c;
        else
            shown += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
    }
    return shown;
}

struct Reading {
    std::string value;    // as the library reads it
    const char* problem;  // null when the value can be used
};

// Through the library's own getters.
Reading read(const Setting& setting, bool fromFile) {
    try {
        switch (setting.kind) {
        case Kind::Bool: return {getConfigBool(setting.key) ? "TRUE" : "FALSE", nullptr};
        case Kind::Port: {
            const std::int32_t port = getConfigInt(setting.key);
            return {std::to_string(port), port >= 1 && port <= 65535 ? nullptr : kNoPort};
        }
        case Kind::Float: {
            char text[32];
            std::snprintf(text, sizeof text, "%g", static_cast<double>(getConfigFloat(setting.key)));
            return {text, nullptr};
        }
        case Kind::Text: break;
        }
        const std::string text = getConfigString(setting.key);
        return {fromFile ? asWritten(text) : text, nullptr};
    } catch (const std::exception&) {
        // Only a value from the file can be unreadable.
        return {"\"" + asWritten(getConfigString(setting.key)) + "\"", kUnreadable[static_cast<int>(setting.kind)]};
    }
}

// The store's reason, and the plain one where Windows' error text hides it.
std::string whyNotRead(const std::string& problem, const std::string& path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return problem + "; it is a folder";
    return problem;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

int main() {
    try {
        std::printf("executable:    %s\n", getExePath().c_str());
        Config& config = Config::instance();
        const std::string problem = config.fileProblem();
        std::string path;
        try {
            path = getCommonAppDataDir() + "ZirkVR.config";
        } catch (const std::exception& e) {
            path = std::string("(unknown: ") + e.what() + ")";
        }
        std::printf("configuration: %s\n", path.c_str());
        if (problem.empty())
            std::printf("file:          read\n");
        else
            std::printf("file:          not read (%s): every key has its default\n", whyNotRead(problem, path).c_str());

        const std::vector<std::string> inFile = config.fileKeys();
        for (const Setting& setting : kSettings) {
            const bool fromFile = contains(inFile, setting.key);
            const char* source = fromFile ? "" : "  (default)";
            const Reading reading = read(setting, fromFile);
            if (reading.problem == nullptr)
                std::printf("  %-40s %s%s\n", setting.key, reading.value.c_str(), source);
            else
                std::printf("  %-40s %s %s: %s\n", setting.key, reading.value.c_str(), reading.problem,
                            setting.whenUnreadable);
        }

        // A key is matched whole: "KEY =value" gives "KEY ", which nothing looks up.
        const auto known = makeConfigDefaults();
        for (const std::string& key : inFile)
            if (known.count(key) == 0)
                std::printf("  \"%s\" in the file is no key of the library or the runtime: ignored\n",
                            asWritten(key).c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
