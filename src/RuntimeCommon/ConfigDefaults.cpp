/*
 * Builds the map of built-in configuration defaults that Config keeps behind the file's values.
 * The defaults sit in a constant table of key and value texts. makeConfigDefaults copies every
 * pair into a std::map, then replaces the empty TRACE_DLL_PATH placeholder with a path worked out
 * at run time. That path is the folder from getCommonAppDataDir joined with the trace library's
 * file name, or a fixed path when the folder lookup throws. All values stay text, and the typed
 * getters in Config.cpp convert them on each lookup.
 */
#include "RuntimeCommon/ConfigDefaults.h"

#include "RuntimeCommon/SystemUtils.h"

#include <iterator>

namespace {

// Both members point at string literals, which have static storage, so the table below can be
// constexpr and needs no construction when the library loads.
struct Default {
    const char* key;
    const char* value;
};

// traceLibraryDefault joins this to the folder by plain concatenation and adds no separator, the
// same way Config.cpp builds the configuration file's path.
constexpr const char* kTraceLibraryFile = "libTracolan.so";
// Where the trace library is looked for when the configuration folder itself cannot be had.
constexpr const char* kTraceLibraryFallback = "/etc/ZIRK/libTracolan.so";

// Values are written as a file line would give them. getConfigBool lowercases before comparing, so
// "TRUE" and "FALSE" read as true and false. An empty value, as for LOC_LANGUAGE_OVERRIDE, can
// only come from this table, because Config::load rejects a file line whose value is empty.
constexpr Default kDefaults[] = {
    // Read by this library.
    {"ALLOW_TRACE_LOGGING", "FALSE"},
    {"TRACE_DLL_PATH", ""},  // filled in by makeConfigDefaults
    {"LOG_SEND_HOST", "127.0.0.1"},
    {"LOG_SEND_PORT", "5395"},
    {"LOG_WRITE_TO_STDOUT", "TRUE"},
    {"SYNC_SIGNAL_IS_PULSE", "FALSE"},
    {"AUTOSTART_SERVICE", "TRUE"},
    {"RUNTIME_SERVICE_NAME", "ZirkRuntime"},
    {"RUNTIME_IPC_PORT", "5394"},
    {"COMPOSITOR_CLIENT_PORT", "8307"},
    {"COMPOSITOR_CLIENT_DETAILED_LOGGING", "FALSE"},
    {"COMPOSITOR_CLIENT_SYNC_SUBMIT", "TRUE"},
    {"POSITION_TRACKING_CAMERA_FLOOR_OFFSET", "1.0"},
    {"POSITION_TRACKING_CAMERA_HORIZ_OFFSET", "0.0"},
    {"POSITION_TRACKING_CAMERA_DEPTH_OFFSET", "0.0"},
    {"OPENGL_ENABLE_DEBUG_OUTPUT", "FALSE"},

    // Read by the other programs of the headset runtime; kept so that one file serves them all.
    {"ALLOW_TOP_DOWN_BITMAP", "FALSE"},
    {"CHAPERONE_EFFECTS", "TRUE"},
    {"CHAPERONE_ENABLED", "TRUE"},
    {"CHAPERONE_WAIT_FOR_CONTENT", "FALSE"},
    {"COMPANION_ADAPTER_CHECK_INTERVAL_MS", "5000"},
    {"COMPANION_DO_AUTO_RECALIBRATION", "FALSE"},
    {"COMPANION_FILE_NAME", "ZirkCompanion.exe"},
    {"COMPANION_IPC_PORT", "8317"},
    {"COMPANION_SHOW_DEBUG", "FALSE"},
    {"COMPANION_ENABLE_OPENVR", "FALSE"},
    {"COMPANION_CALIBRATOR_DOT_SCALE", "1.0"},
    {"COMPOSITOR_CLIENT_TIMEOUT_MS", "5000"},
    {"COMPOSITOR_DISPLAY_MODE", "0"},
    {"COMPOSITOR_DRAW_TIMER_BUFFER_US", "2000"},
    {"COMPOSITOR_DRAW_TIMER_BUSY_WAIT_USE_YIELD", "TRUE"},
    {"COMPOSITOR_DRAW_TIMER_BUSY_WAIT_TIME_US", "1000"},
    {"COMPOSITOR_DRAW_TIMER_PROFILE_LOG_ALL", "FALSE"},
    {"COMPOSITOR_DRAW_TIMER_PROFILE_ITERATIONS", "100"},
    {"COMPOSITOR_DRAW_TIMER_PROFILE_TOLERANCE_US", "100"},
    {"COMPOSITOR_FILE_NAME", "ZirkCompositorApplication.exe"},
    {"COMPOSITOR_OVERDRAW_RATIO", "1.0"},
    {"COMPOSITOR_RUNS_HIGH_PRIORITY", "TRUE"},
    {"COMPOSITOR_SUPERSAMPLE_FACTOR", "1.0"},
    {"COMPOSITOR_WARP_TIME", "0.0"},
    {"COMPOSITOR_WARP_TIME_R_OFFSET", "0.0"},
    {"COMPOSITOR_L_DISTORTION_CENTER_X", "-0.25"},
    {"COMPOSITOR_L_DISTORTION_CENTER_Y", "0.0"},
    {"COMPOSITOR_L_DISTORTION_WIDTH", "1.0"},
    {"COMPOSITOR_L_DISTORTION_HEIGHT", "1.0"},
    {"COMPOSITOR_R_DISTORTION_CENTER_X", "0.25"},
    {"COMPOSITOR_R_DISTORTION_CENTER_Y", "0.0"},
    {"COMPOSITOR_R_DISTORTION_WIDTH", "1.0"},
    {"COMPOSITOR_R_DISTORTION_HEIGHT", "1.0"},
    {"CONFIG_TOOL_TEXT_UPDATE_RATE", "100"},
    {"CONFIG_TOOL_BUTTON_UPDATE_RATE", "500"},
    {"CONFIG_TOOL_EYE_IMAGE_RATE", "33"},
    {"CONFIG_TOOL_POS_IMAGE_RATE", "33"},
    {"CONFIG_TOOL_MAX_LOGS", "1000"},
    {"CONFIG_TOOL_DISABLE_GAZE", "FALSE"},
    {"ALLOW_RECORDING", "FALSE"},
    {"ALLOW_PLAYBACK", "FALSE"},
    {"CURRENT_USER_PROFILE", "Default"},
    {"DISPLAY_MANUFACTURER_NAME", "ZRK"},
    {"DISPLAY_VENDOR_ID_LIST", "0x5A52,0x0001/0x5A52,0x0002"},
    {"EMULATOR_RESPONSE_DELAY_IN_MS", "0"},
    {"EYE_TRACKING_EYES", "3"},
    {"EYE_TRACKING_MULTITHREADED_IMG_PROCESS", "TRUE"},
    {"EYE_TRACKING_AUTO_DRIFT", "FALSE"},
    {"EYE_TRACKING_AUTO_DRIFT_TOGGLE_TIME_PERIOD", "1000"},
    {"EYE_TRACKING_AUTO_DRIFT_TOGGLE_NUM_REQUIRED", "3"},
    {"EYE_TRACKING_GAZE_CALI", "TRUE"},
    {"EYE_TRACKING_SPARSE_DATA_COLLECTION_FREQ", "10"},
    {"EYE_TRACKING_SKIP_DYN_CALI", "FALSE"},
    {"EYE_TRACKING_GAZE_WARP_FACTOR", "1.0"},
    {"FOV_IN_DEGREES", "95.0"},
    {"ZIRK_CLIENT_TIMEOUT_MS", "5000"},
    {"ZIRK_TRAY_FILE_NAME", "ZirkTray.exe"},
    {"HARDWARE_MONITOR_PERIOD_MS", "1000"},
    {"HARDWARE_KEEP_ALIVE_PERIOD_MS", "500"},
    {"HARDWARE_HEADSET_VENDOR_ID", "0x5A52"},
    {"HARDWARE_HEADSET_PRODUCT_ID", "0x0001"},
    {"HARDWARE_TAG_MASK", "0x7f"},
    {"IOD", "0.063"},
    {"KEEP_COMPANION_ALIVE", "TRUE"},
    {"KEEP_COMPOSITOR_ALIVE", "TRUE"},
    {"LOC_LANGUAGE_OVERRIDE", ""},
    {"LOG_LISTEN_PORT", "5396"},
    {"LOG_LISTEN_HOST", "127.0.0.1"},
    {"LOG_SERVICE_WRITE_FULL_LOG_TO_FILE", "FALSE"},
    {"LOG_SERVICE_ALLOW_REMOTE_LISTEN", "FALSE"},
    {"LOG_SERVICE_SYSTEM_INFO", "TRUE"},
    {"LOG_FILE_TIME_FORMAT", "%Y-%m-%d %X"},
    {"MIRROR_CLIENT_FILE_NAME", "Vantreel.exe"},
    {"POSITION_TRACKING_SAMPLE_FREQ", "60"},
    {"POSITION_TRACKING_BETA_DEF", "0.01f"},
    {"POSITION_TRACKING_CAMERA_FPS", "60"},
    {"POSITION_TRACKING_CAMERA_WIDTH", "640"},
    {"POSITION_TRACKING_CAMERA_HEIGHT", "480"},
    {"POSITION_TRACKING_CAMERA_BRIGHTNESS", "0"},
    {"POSITION_TRACKING_CAMERA_CONTRAST", "32"},
    {"POSITION_TRACKING_CAMERA_HUE", "-180"},
    {"POSITION_TRACKING_CAMERA_SATURATION", "64"},
    {"POSITION_TRACKING_CAMERA_GAMMA", "100"},
    {"POSITION_TRACKING_CAMERA_SHARPNESS", "2"},
    {"POSITION_TRACKING_CAMERA_BACKLIGHT", "0"},
    {"POSITION_TRACKING_CAMERA_ID_LIST", "0x5A52,0x0101/0x5A52,0x0102"},
    {"POSITION_TRACKING_GYRO_CALIBRATION_INTERVAL_MS", "300000"},
    {"SDK_BRANCH", "STABLE"},
    {"CAMERA_DEBUG", "FALSE"},
    {"SHOW_VSYNC_TIMING_ERRORS", "FALSE"},
    {"SHOW_FIRMWARE_UPDATE_UI", "TRUE"},
    {"SHOW_SOFTWARE_UPDATE_UI", "TRUE"},
    {"START_ZIRK_TRAY_WITH_HEADSET", "TRUE"},
    {"STEREO_CAMERA_WIDTH", "1280"},
    {"STEREO_CAMERA_HEIGHT", "360"},
    {"STEREO_CAMERA_EXPOSURE", "100"},
    {"STEREO_CAMERA_GAIN", "16"},
    {"STEREO_CAMERA_FPS", "120"},
    {"STEREO_CAMERA_VID", "0x5A52"},
    {"STEREO_CAMERA_PID", "0x0201"},
    {"STEREO_GAZE_CALIBRATOR_SCALE_X", "1.0"},
    {"USE_PSAPI", "TRUE"},
};
// Counts entries, not distinct keys, so a key listed twice still counts twice here while the map
// ends up one key short. Adding or removing an entry means changing this count and the 118 in
// ConfigDefaults.h.
static_assert(std::size(kDefaults) == 118, "the defaults table has 118 keys");

std::string traceLibraryDefault() {
    // catch (...) takes any exception from the folder lookup, so building the defaults, and with
    // them the Config store, does not fail over a missing folder.
    try {
        return getCommonAppDataDir() + kTraceLibraryFile;
    } catch (...) {
        return kTraceLibraryFallback;
    }
}

}  // namespace

std::map<std::string, std::string> makeConfigDefaults() {
    std::map<std::string, std::string> defaults;
    // emplace leaves an existing key alone, so for a duplicated key the earlier table entry wins
    // and the later one is silently dropped.
    for (const auto& d : kDefaults) defaults.emplace(d.key, d.value);
    // operator[] overwrites the empty placeholder that the loop has just inserted, where emplace
    // would have kept it empty. This is why the step must come after the loop.
    defaults["TRACE_DLL_PATH"] = traceLibraryDefault();
    return defaults;
}
