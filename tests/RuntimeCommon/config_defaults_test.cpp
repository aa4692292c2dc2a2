/*
 * Checks the configuration defaults with no configuration file present. The sixteen keys this
 * library reads give their typed defaults; the table holds exactly 118 keys, those sixteen plus
 * the other programs' keys; string values keep their written forms; and the typed getters reject
 * defaults they cannot parse just as they would reject file values. A fixture gives each test a
 * program-data folder and captures the log, while the last test runs without it and makes the
 * known-folder lookup fail to reach the fallback path.
 */
#include "RuntimeCommon/Config.h"
#include "RuntimeCommon/ConfigDefaults.h"
#include "platform/TestControl.h"
#include "platform/Win32Types.h"
#include "support/Expect.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <set>
#include <string>

namespace {

using zirktest::messageOf;

// The keys this library reads.
const char* const kReadKeys[] = {
    "ALLOW_TRACE_LOGGING",
    "TRACE_DLL_PATH",
    "LOG_SEND_HOST",
    "LOG_SEND_PORT",
    "LOG_WRITE_TO_STDOUT",
    "SYNC_SIGNAL_IS_PULSE",
    "AUTOSTART_SERVICE",
    "RUNTIME_SERVICE_NAME",
    "RUNTIME_IPC_PORT",
    "COMPOSITOR_CLIENT_PORT",
    "COMPOSITOR_CLIENT_DETAILED_LOGGING",
    "COMPOSITOR_CLIENT_SYNC_SUBMIT",
    "POSITION_TRACKING_CAMERA_FLOOR_OFFSET",
    "POSITION_TRACKING_CAMERA_HORIZ_OFFSET",
    "POSITION_TRACKING_CAMERA_DEPTH_OFFSET",
    "OPENGL_ENABLE_DEBUG_OUTPUT",
};

// The keys of the other programs of the headset runtime, which share the configuration file.
const char* const kUnreadKeys[] = {
    "ALLOW_TOP_DOWN_BITMAP",
    "CHAPERONE_EFFECTS",
    "CHAPERONE_ENABLED",
    "CHAPERONE_WAIT_FOR_CONTENT",
    "COMPANION_ADAPTER_CHECK_INTERVAL_MS",
    "COMPANION_DO_AUTO_RECALIBRATION",
    "COMPANION_FILE_NAME",
    "COMPANION_IPC_PORT",
    "COMPANION_SHOW_DEBUG",
    "COMPANION_ENABLE_OPENVR",
    "COMPANION_CALIBRATOR_DOT_SCALE",
    "COMPOSITOR_CLIENT_TIMEOUT_MS",
    "COMPOSITOR_DISPLAY_MODE",
    "COMPOSITOR_DRAW_TIMER_BUFFER_US",
    "COMPOSITOR_DRAW_TIMER_BUSY_WAIT_USE_YIELD",
    "COMPOSITOR_DRAW_TIMER_BUSY_WAIT_TIME_US",
    "COMPOSITOR_DRAW_TIMER_PROFILE_LOG_ALL",
    "COMPOSITOR_DRAW_TIMER_PROFILE_ITERATIONS",
    "COMPOSITOR_DRAW_TIMER_PROFILE_TOLERANCE_US",
    "COMPOSITOR_FILE_NAME",
    "COMPOSITOR_OVERDRAW_RATIO",
    "COMPOSITOR_RUNS_HIGH_PRIORITY",
    "COMPOSITOR_SUPERSAMPLE_FACTOR",
    "COMPOSITOR_WARP_TIME",
    "COMPOSITOR_WARP_TIME_R_OFFSET",
    "COMPOSITOR_L_DISTORTION_CENTER_X",
    "COMPOSITOR_L_DISTORTION_CENTER_Y",
    "COMPOSITOR_L_DISTORTION_WIDTH",
    "COMPOSITOR_L_DISTORTION_HEIGHT",
    "COMPOSITOR_R_DISTORTION_CENTER_X",
    "COMPOSITOR_R_DISTORTION_CENTER_Y",
    "COMPOSITOR_R_DISTORTION_WIDTH",
    "COMPOSITOR_R_DISTORTION_HEIGHT",
    "CONFIG_TOOL_TEXT_UPDATE_RATE",
    "CONFIG_TOOL_BUTTON_UPDATE_RATE",
    "CONFIG_TOOL_EYE_IMAGE_RATE",
    "CONFIG_TOOL_POS_IMAGE_RATE",
    "CONFIG_TOOL_MAX_LOGS",
    "CONFIG_TOOL_DISABLE_GAZE",
    "ALLOW_RECORDING",
    "ALLOW_PLAYBACK",
    "CURRENT_USER_PROFILE",
    "DISPLAY_MANUFACTURER_NAME",
    "DISPLAY_VENDOR_ID_LIST",
    "EMULATOR_RESPONSE_DELAY_IN_MS",
    "EYE_TRACKING_EYES",
    "EYE_TRACKING_MULTITHREADED_IMG_PROCESS",
    "EYE_TRACKING_AUTO_DRIFT",
    "EYE_TRACKING_AUTO_DRIFT_TOGGLE_TIME_PERIOD",
    "EYE_TRACKING_AUTO_DRIFT_TOGGLE_NUM_REQUIRED",
    "EYE_TRACKING_GAZE_CALI",
    "EYE_TRACKING_SPARSE_DATA_COLLECTION_FREQ",
    "EYE_TRACKING_SKIP_DYN_CALI",
    "EYE_TRACKING_GAZE_WARP_FACTOR",
    "FOV_IN_DEGREES",
    "ZIRK_CLIENT_TIMEOUT_MS",
    "ZIRK_TRAY_FILE_NAME",
    "HARDWARE_MONITOR_PERIOD_MS",
    "HARDWARE_KEEP_ALIVE_PERIOD_MS",
    "HARDWARE_HEADSET_VENDOR_ID",
    "HARDWARE_HEADSET_PRODUCT_ID",
    "HARDWARE_TAG_MASK",
    "IOD",
    "KEEP_COMPANION_ALIVE",
    "KEEP_COMPOSITOR_ALIVE",
    "LOC_LANGUAGE_OVERRIDE",
    "LOG_LISTEN_PORT",
    "LOG_LISTEN_HOST",
    "LOG_SERVICE_WRITE_FULL_LOG_TO_FILE",
    "LOG_SERVICE_ALLOW_REMOTE_LISTEN",
    "LOG_SERVICE_SYSTEM_INFO",
    "LOG_FILE_TIME_FORMAT",
    "MIRROR_CLIENT_FILE_NAME",
    "POSITION_TRACKING_SAMPLE_FREQ",
    "POSITION_TRACKING_BETA_DEF",
    "POSITION_TRACKING_CAMERA_FPS",
    "POSITION_TRACKING_CAMERA_WIDTH",
    "POSITION_TRACKING_CAMERA_HEIGHT",
    "POSITION_TRACKING_CAMERA_BRIGHTNESS",
    "POSITION_TRACKING_CAMERA_CONTRAST",
    "POSITION_TRACKING_CAMERA_HUE",
    "POSITION_TRACKING_CAMERA_SATURATION",
    "POSITION_TRACKING_CAMERA_GAMMA",
    "POSITION_TRACKING_CAMERA_SHARPNESS",
    "POSITION_TRACKING_CAMERA_BACKLIGHT",
    "POSITION_TRACKING_CAMERA_ID_LIST",
    "POSITION_TRACKING_GYRO_CALIBRATION_INTERVAL_MS",
    "SDK_BRANCH",
    "CAMERA_DEBUG",
    "SHOW_VSYNC_TIMING_ERRORS",
    "SHOW_FIRMWARE_UPDATE_UI",
    "SHOW_SOFTWARE_UPDATE_UI",
    "START_ZIRK_TRAY_WITH_HEADSET",
    "STEREO_CAMERA_WIDTH",
    "STEREO_CAMERA_HEIGHT",
    "STEREO_CAMERA_EXPOSURE",
    "STEREO_CAMERA_GAIN",
    "STEREO_CAMERA_FPS",
    "STEREO_CAMERA_VID",
    "STEREO_CAMERA_PID",
    "STEREO_GAZE_CALIBRATOR_SCALE_X",
    "USE_PSAPI",
};

// Each test gets a fresh folder and capture; members go in reverse order, so the capture ends
// before the folder is removed.
class ConfigDefaultsTest : public ::testing::Test {
protected:
    zirktest::ProgramDataFolder folder;  // first: the trace library's default lies in this folder
    zirktest::LogCapture log;            // keeps the missing-file line off the console
};

// With no file, each typed getter falls back to the table; the keys are grouped by getter.
TEST_F(ConfigDefaultsTest, KeysThisLibraryReadsGiveTheirDefaultsWithoutAFile) {
    const struct {
        const char* key;
        std::int32_t value;
    } ints[] = {{"LOG_SEND_PORT", 5395}, {"RUNTIME_IPC_PORT", 5394}, {"COMPOSITOR_CLIENT_PORT", 8307}};
    // The key is streamed into the failure message, so a mismatch names it.
    for (const auto& c : ints) EXPECT_EQ(getConfigInt(c.key), c.value) << c.key;

    const struct {
        const char* key;
        float value;
    } floats[] = {{"POSITION_TRACKING_CAMERA_FLOOR_OFFSET", 1.0f},
                  {"POSITION_TRACKING_CAMERA_HORIZ_OFFSET", 0.0f},
                  {"POSITION_TRACKING_CAMERA_DEPTH_OFFSET", 0.0f}};
    // Exact comparison holds since 1.0 and 0.0 are exactly representable as float.
    for (const auto& c : floats) EXPECT_EQ(getConfigFloat(c.key), c.value) << c.key;

    const struct {
        const char* key;
        bool value;
    } flags[] = {{"ALLOW_TRACE_LOGGING", false},
                 {"LOG_WRITE_TO_STDOUT", true},
                 {"SYNC_SIGNAL_IS_PULSE", false},
                 {"AUTOSTART_SERVICE", true},
                 {"COMPOSITOR_CLIENT_DETAILED_LOGGING", false},
                 {"COMPOSITOR_CLIENT_SYNC_SUBMIT", true},
                 {"OPENGL_ENABLE_DEBUG_OUTPUT", false}};
    for (const auto& c : flags) EXPECT_EQ(getConfigBool(c.key), c.value) << c.key;

    const struct {
        const char* key;
        std::string value;
    } texts[] = {{"LOG_SEND_HOST", "127.0.0.1"},
                 {"RUNTIME_SERVICE_NAME", "ZirkRuntime"},
                 {"TRACE_DLL_PATH", folder.path() + "/ZIRK/libTracolan.so"}};
    for (const auto& c : texts) EXPECT_EQ(getConfigString(c.key), c.value) << c.key;

    // Ties the four tables to kReadKeys: 3 + 3 + 7 + 3 = 16, so a read key added without a checked
    // default fails here.
    EXPECT_EQ(std::size(ints) + std::size(floats) + std::size(flags) + std::size(texts), std::size(kReadKeys));
}

// Compares the table with the union of both lists in both directions: each expected key present
// once and no key beyond them.
TEST_F(ConfigDefaultsTest, TableHoldsExactlyTheKeysOfTheRuntime) {
    const auto defaults = makeConfigDefaults();
    EXPECT_EQ(defaults.size(), 118u);
    std::set<std::string> expected;
    for (const char* key : kReadKeys) expected.insert(key);
    for (const char* key : kUnreadKeys) expected.insert(key);
    // ASSERT, not EXPECT: an overlap or duplicate between the lists would shrink the set below 118
    // and make the checks that follow meaningless.
    ASSERT_EQ(expected.size(), 118u);
    for (const auto& key : expected) EXPECT_EQ(defaults.count(key), 1u) << key;
    for (const auto& entry : defaults) EXPECT_EQ(expected.count(entry.first), 1u) << "unexpected key " << entry.first;
}

// Read with getConfigString, so values come back as stored text, including forms the typed getters
// refuse, such as 0x7f and 0.01f.
TEST_F(ConfigDefaultsTest, ValuesOfOtherProgramsKeepTheirForms) {
    const struct {
        const char* key;
        const char* value;
    } cases[] = {
        {"COMPANION_IPC_PORT", "8317"},
        {"LOG_LISTEN_PORT", "5396"},
        {"LOG_LISTEN_HOST", "127.0.0.1"},
        {"ZIRK_CLIENT_TIMEOUT_MS", "5000"},
        {"COMPOSITOR_CLIENT_TIMEOUT_MS", "5000"},
        {"FOV_IN_DEGREES", "95.0"},
        {"IOD", "0.063"},
        {"COMPOSITOR_L_DISTORTION_CENTER_X", "-0.25"},
        {"COMPOSITOR_R_DISTORTION_CENTER_X", "0.25"},
        {"POSITION_TRACKING_CAMERA_HUE", "-180"},
        {"POSITION_TRACKING_GYRO_CALIBRATION_INTERVAL_MS", "300000"},
        {"HARDWARE_TAG_MASK", "0x7f"},
        {"POSITION_TRACKING_BETA_DEF", "0.01f"},
        {"LOG_FILE_TIME_FORMAT", "%Y-%m-%d %X"},
        {"SDK_BRANCH", "STABLE"},
        {"DISPLAY_MANUFACTURER_NAME", "ZRK"},
        {"COMPANION_FILE_NAME", "ZirkCompanion.exe"},
        {"COMPOSITOR_FILE_NAME", "ZirkCompositorApplication.exe"},
        {"ZIRK_TRAY_FILE_NAME", "ZirkTray.exe"},
        {"MIRROR_CLIENT_FILE_NAME", "Vantreel.exe"},
        {"KEEP_COMPANION_ALIVE", "TRUE"},
        {"KEEP_COMPOSITOR_ALIVE", "TRUE"},
        {"USE_PSAPI", "TRUE"},
        {"LOC_LANGUAGE_OVERRIDE", ""},
    };
    // Negative numbers, a hexadecimal mask, a time format with percent signs and an empty string
    // all come back unchanged.
    for (const auto& c : cases) EXPECT_EQ(getConfigString(c.key), c.value) << c.key;

    // The only empty default; a file value can never be empty.
    for (const auto& [key, value] : makeConfigDefaults())
        EXPECT_EQ(value.empty(), key == "LOC_LANGUAGE_OVERRIDE") << key;
}

// Defaults go through the same cast as file values: "0.01f" is not a float, "0x7f" is not an int,
// and the empty string is no bool.
TEST_F(ConfigDefaultsTest, TypedGettersJudgeDefaultsLikeFileValues) {
    EXPECT_EQ(messageOf([] { getConfigFloat("POSITION_TRACKING_BETA_DEF"); }),
              "error getting config value POSITION_TRACKING_BETA_DEF: unable to cast value 0.01f: bad lexical cast: "
              "source type value could not be interpreted as target");
    EXPECT_EQ(messageOf([] { getConfigInt("HARDWARE_TAG_MASK"); }),
              "error getting config value HARDWARE_TAG_MASK: unable to cast value 0x7f: bad lexical cast: "
              "source type value could not be interpreted as target");
    // The empty value ends the message, so it stops right after the space.
    EXPECT_EQ(messageOf([] { getConfigBool("LOC_LANGUAGE_OVERRIDE"); }),
              "error getting config value LOC_LANGUAGE_OVERRIDE: invalid bool value ");
    // A leading minus parses for both int and float.
    EXPECT_EQ(getConfigInt("POSITION_TRACKING_CAMERA_HUE"), -180);
    EXPECT_EQ(getConfigFloat("COMPOSITOR_L_DISTORTION_CENTER_X"), -0.25f);
}

// Without the fixture's folder, the lookup fails and the table must still hold all 118 keys.
TEST(ConfigDefaultsWithoutFolder, TableIsCompleteWhenTheFolderCannotBeHad) {
    win32::testing::failNextCalls("SHGetKnownFolderPath", static_cast<win32::DWORD>(win32::E_FAIL));
    const auto defaults = makeConfigDefaults();
    EXPECT_EQ(defaults.size(), 118u);
    // With no known folder, the trace library path falls back to one under /etc.
    EXPECT_EQ(defaults.at("TRACE_DLL_PATH"), "/etc/ZIRK/libTracolan.so");
}

}  // namespace
