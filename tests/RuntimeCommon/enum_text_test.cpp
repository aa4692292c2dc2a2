/*
 * Checks the text that toString gives for the runtime's enums and for plain integers against
 * expected strings written out in the test. A named value comes out as "Type::Name". A value with
 * no name comes out as "Type(number)" in signed decimal, including negatives and the int32
 * extremes. Capability sets are flag words: they print their number, then one name per set bit
 * from the lowest bit up, with "?" for each set bit that has no name. The error-code list below
 * feeds both the per-name check and the sweep that shows no other value in range has a name.
 */
#include "RuntimeCommon/EnumText.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

// Pairs one numeric enum value with the name expected after the "EZKL_ErrorCode::" prefix.
struct Named {
    std::int32_t value;
    const char* name;
};

// The error-code list as the public headers number it, written out independently of Enums.h.
const std::vector<Named> kErrorCodeList = {
    {0, "None"},
    {1, "Connection_General"},
    {2, "Connect_ServerUnreachable"},
    {3, "Connect_RegisterFailed"},
    {4, "Connect_RuntimeVersionTooOld"},
    {5, "Connect_HeartbeatNoReply"},
    {6, "Connect_ClientVersionTooOld"},
    {7, "Connect_NotConnected"},
    {8, "Connect_DeregisterFailed"},
    {100, "API_General"},
    {101, "API_InitNotCalled"},
    {102, "API_InitAlreadyCalled"},
    {103, "API_InvalidArgument"},
    {104, "API_NotRegistered"},
    {110, "API_NullInPointer"},
    {111, "API_InvalidEnumValue"},
    {120, "API_NullOutPointersOnly"},
    {121, "API_OverlappingOutPointers"},
    {122, "API_CompositorNotSwapped"},
    {130, "API_Timeout"},
    {1000, "Data_General"},
    {1001, "Data_RegisteredWrongVersion"},
    {1002, "Data_UnreadableNotFound"},
    {1003, "Data_NoUpdate"},
    {1004, "Data_Uncalibrated"},
    {1005, "Data_MissingIPCData"},
    {2000, "Hardware_General"},
    {2001, "Hardware_CoreFault"},
    {2002, "Hardware_CameraFault"},
    {2003, "Hardware_IMUFault"},
    {2004, "Hardware_ScreenFault"},
    {2005, "Hardware_SecurityFault"},
    {2006, "Hardware_Disconnected"},
    {2007, "Hardware_WrongFirmwareVersion"},
    {3000, "Server_General"},
    {3001, "Server_HardwareInterfaceInvalid"},
    {3002, "Server_HeartbeatNotRegistered"},
    {3003, "Server_DataCreationError"},
    {3004, "Server_ModuleError_ET"},
    {4000, "Code_NotImplementedYet"},
    {4001, "Code_FunctionDeprecated"},
    {5000, "Position_NoObjectsInView"},
    {5001, "Position_NoDlibRegressor"},
    {5002, "Position_NoCascadeClassifier"},
    {5003, "Position_NoModel"},
    {5004, "Position_NoImages"},
    {5005, "Position_InvalidFile"},
    {5006, "Position_NoCamParaSet"},
    {5007, "Position_CantUpdateOptical"},
    {5008, "Position_ObjectNotTracked"},
    {5009, "Position_NoCameraFound"},
    {6000, "Eye_Left_NoDlibRegressor"},
    {6001, "Eye_Right_NoDlibRegressor"},
    {6002, "Eye_CalibrationFailed"},
    {6003, "Eye_LoadCalibrationFailed"},
    {7000, "User_General"},
    {7001, "User_ErrorLoadingProfile"},
    {8000, "Compositor_UnableToCreateDeviceAndContext"},
    {8001, "Compositor_UnableToUseTexture"},
    {8002, "Compositor_DeviceMismatch"},
    {8003, "Compositor_IncompatibleCompositorVersion"},
    {8004, "Compositor_UnableToFindRuntime"},
    {8006, "Compositor_DisconnectedFromRuntime"},
    {8008, "Compositor_ErrorCreatingTexturesOnDevice"},
    {8009, "Compositor_NoEyeSpecifiedForSubmit"},
    {9000, "UnknownError"},
};

// Casts any int32 to EZKL_ErrorCode, including values with no enumerator, so the tests can probe
// gaps and extremes through the same overload used for real codes.
std::string errorText(std::int32_t value) { return toString(static_cast<EZKL_ErrorCode>(value)); }

// The size assertion fails if an entry is added to or dropped from the list without updating the
// count. The number streamed after each check tells which entry failed.
TEST(ErrorCodeText, EveryListedCodeHasItsName) {
    ASSERT_EQ(kErrorCodeList.size(), 66u);
    for (const auto& code : kErrorCodeList)
        EXPECT_EQ(errorText(code.value), std::string("EZKL_ErrorCode::") + code.name) << "code " << code.value;
}

// Sweeps every value from -2 to 10001 and skips the listed codes. For example, 9 falls between
// Connect_DeregisterFailed (8) and API_General (100), so it must print "EZKL_ErrorCode(9)". The
// range reaches below zero and past the largest listed code, 9000.
TEST(ErrorCodeText, NoOtherValueInTheUsedRangeHasAName) {
    std::map<std::int32_t, std::string> listed;
    // The map gives a quick lookup of listed values during a sweep of about ten thousand values.
    for (const auto& code : kErrorCodeList) listed[code.value] = code.name;
    for (std::int32_t value = -2; value <= 10001; ++value) {
        if (listed.count(value) != 0) continue;
        EXPECT_EQ(errorText(value), "EZKL_ErrorCode(" + std::to_string(value) + ")");
    }
}

// Spot-checks gaps inside a named range: 8005 and 8007 sit between compositor codes. It also
// checks the int32 extremes, which must print the full signed value.
TEST(ErrorCodeText, UnnamedCodesShowTheirNumber) {
    const std::pair<std::int32_t, const char*> cases[] = {
        {8005, "EZKL_ErrorCode(8005)"},   {8007, "EZKL_ErrorCode(8007)"},
        {9, "EZKL_ErrorCode(9)"},         {131, "EZKL_ErrorCode(131)"},
        {9999, "EZKL_ErrorCode(9999)"},   {-1, "EZKL_ErrorCode(-1)"},
        {INT32_MIN, "EZKL_ErrorCode(-2147483648)"},
        {INT32_MAX, "EZKL_ErrorCode(2147483647)"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(errorText(value), expected);
}

// Data types are numbered 0 to 6 and then 10. The values 7 to 9 in the gap, 11 past the end and -1
// must all fall back to the numbered form.
TEST(EnumText, DataTypesAreNamedAndTheGapShowsNumbers) {
    const std::pair<std::int32_t, const char*> cases[] = {
        {0, "EZKL_DataType::HeadsetState"},  {1, "EZKL_DataType::Orientation"},
        {2, "EZKL_DataType::Position"},      {3, "EZKL_DataType::Gaze"},
        {4, "EZKL_DataType::EyeImage"},      {5, "EZKL_DataType::Message"},
        {6, "EZKL_DataType::PositionImage"}, {7, "EZKL_DataType(7)"},
        {8, "EZKL_DataType(8)"},             {9, "EZKL_DataType(9)"},
        {10, "EZKL_DataType::Metrics"},      {11, "EZKL_DataType(11)"},
        {-1, "EZKL_DataType(-1)"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(toString(static_cast<EZKL_DataType>(value)), expected);
}

// Each set bit maps to a name by position: bit 0 is Gaze, bit 1 is Orientation and bit 2 is
// Position. For 13 (binary 1101), bits 0, 2 and 3 are set, giving "Gaze, Position, ?". The leading
// number is printed as a signed int32, so INT32_MIN shows as -2147483648 with one "?" for bit 31.
TEST(EnumText, CapabilitySetsListTheirBitsFromBitZeroUp) {
    const std::pair<std::int32_t, const char*> client[] = {
        {0, "EZKL_ClientCapabilities(0)"},
        {1, "EZKL_ClientCapabilities(1, Gaze)"},
        {3, "EZKL_ClientCapabilities(3, Gaze, Orientation)"},
        {4, "EZKL_ClientCapabilities(4, Position)"},
        {7, "EZKL_ClientCapabilities(7, Gaze, Orientation, Position)"},
        {8, "EZKL_ClientCapabilities(8, ?)"},
        {13, "EZKL_ClientCapabilities(13, Gaze, Position, ?)"},
        {INT32_MIN, "EZKL_ClientCapabilities(-2147483648, ?)"},
        {INT32_MIN | 2, "EZKL_ClientCapabilities(-2147483646, Orientation, ?)"},
    };
    for (const auto& [value, expected] : client)
        EXPECT_EQ(toString(static_cast<EZKL_ClientCapabilities>(value)), expected);
    // -1 has all 32 bits set, so it prints the three named bits followed by 29 "?" entries for
    // bits 3 through 31.
    std::string allBits = "EZKL_ClientCapabilities(-1, Gaze, Orientation, Position";
    for (int bit = 3; bit < 32; ++bit) allBits += ", ?";
    EXPECT_EQ(toString(static_cast<EZKL_ClientCapabilities>(-1)), allBits + ")");

    // Research capabilities name only bit 0 (EyeImage) and bit 1 (PositionImage). The value 4 sets
    // only bit 2, which has no name.
    const std::pair<std::int32_t, const char*> research[] = {
        {0, "EZKL_ResearchCapabilities(0)"},
        {1, "EZKL_ResearchCapabilities(1, EyeImage)"},
        {2, "EZKL_ResearchCapabilities(2, PositionImage)"},
        {3, "EZKL_ResearchCapabilities(3, EyeImage, PositionImage)"},
        {4, "EZKL_ResearchCapabilities(4, ?)"},
    };
    for (const auto& [value, expected] : research)
        EXPECT_EQ(toString(static_cast<EZKL_ResearchCapabilities>(value)), expected);
}

// Covers every enumerator of the smaller enums, plus one unnamed value per type: either just past
// the last enumerator or negative.
TEST(EnumText, SmallPlainEnums) {
    // Each pair: the text made, the text expected.
    const std::pair<std::string, const char*> cases[] = {
        {toString(EZKL_GraphicsAPI::DirectX), "EZKL_GraphicsAPI::DirectX"},
        {toString(EZKL_GraphicsAPI::OpenGL), "EZKL_GraphicsAPI::OpenGL"},
        {toString(EZKL_GraphicsAPI::Metal), "EZKL_GraphicsAPI::Metal"},
        {toString(static_cast<EZKL_GraphicsAPI>(3)), "EZKL_GraphicsAPI(3)"},
        {toString(PlayingState::Off), "PlayingState::Off"},
        {toString(PlayingState::Play), "PlayingState::Play"},
        {toString(PlayingState::Pause), "PlayingState::Pause"},
        {toString(static_cast<PlayingState>(-1)), "PlayingState(-1)"},
        {toString(RecordingOptions::Raw), "RecordingOptions::Raw"},
        {toString(RecordingOptions::Processed), "RecordingOptions::Processed"},
        {toString(RecordingOptions::BothSeparate), "RecordingOptions::BothSeparate"},
        {toString(RecordingOptions::BothTogether), "RecordingOptions::BothTogether"},
        {toString(static_cast<RecordingOptions>(4)), "RecordingOptions(4)"},
        {toString(RecordingState::Off), "RecordingState::Off"},
        {toString(RecordingState::Recording), "RecordingState::Recording"},
        {toString(static_cast<RecordingState>(2)), "RecordingState(2)"},
        {toString(VideoType::Eye), "VideoType::Eye"},
        {toString(VideoType::Pos), "VideoType::Pos"},
        {toString(static_cast<VideoType>(-7)), "VideoType(-7)"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(text, expected);
}

// The int32 overload prints bare decimal digits with no type prefix. INT32_MIN checks that the
// most negative value is printed whole.
TEST(EnumText, PlainIntegerIsItsDecimalDigits) {
    EXPECT_EQ(toString(std::int32_t{-5}), "-5");
    EXPECT_EQ(toString(std::int32_t{0}), "0");
    EXPECT_EQ(toString(INT32_MIN), "-2147483648");
}

}  // namespace
