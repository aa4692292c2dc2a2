/*
 * Turns enum values into the text used in log lines. Each enum gets a constant table, built with
 * the ZIRK_NAME macro, that pairs a numeric value with its enumerator's name. Every toString
 * overload casts its argument to std::int32_t with raw and hands the number and its table to one
 * of two helpers. plainText looks for one exact match. flagsText serves the two capability bit
 * sets and names each set bit. Both search linearly, and for a value with no name both fall back
 * to the number rather than failing.
 */
#include "RuntimeCommon/EnumText.h"

#include <iterator>

namespace {

// A value and its enumerator name as a string literal, so constexpr arrays of these need no
// run-time setup.
struct EnumName {
    std::int32_t value;
    const char* name;
};

// The array is taken by reference, so N, and with it the loop's bound, comes from the table
// itself. For example, 7 gives "EZKL_ErrorCode::Connect_NotConnected", and 9, which no code has,
// gives "EZKL_ErrorCode(9)".
template <std::size_t N>
std::string plainText(const char* type, const EnumName (&names)[N], std::int32_t value) {
    // Returns at the first match, so if two entries shared a value the earlier name would be
    // shown.
    for (const auto& n : names)
        if (n.value == value) return std::string(type) + "::" + n.name;
    return std::string(type) + "(" + std::to_string(value) + ")";
}

// Bit sets list every set bit from bit 0 up; a bit without a name shows as "?".
template <std::size_t N>
std::string flagsText(const char* type, const EnumName (&names)[N], std::int32_t value) {
    // The number comes first, then one name per set bit from bit 0 up. 5 gives
    // "EZKL_ClientCapabilities(5, Gaze, Position)", 8 gives "EZKL_ClientCapabilities(8, ?)", and 0
    // gives "EZKL_ClientCapabilities(0)" with no names.
    std::string text = std::string(type) + "(" + std::to_string(value);
    // Conversion to unsigned wraps modulo 2^32, so a negative value is read as its bit pattern.
    // For the client capabilities, -1 sets all 32 bits and lists the three names among 29 "?"
    // entries.
    const auto bits = static_cast<std::uint32_t>(value);
    for (int bit = 0; bit < 32; ++bit) {
        // The shift is done on an unsigned 32-bit one, which is defined up to bit 31, whereas
        // shifting a signed int 1 by 31 would overflow.
        const std::uint32_t mask = std::uint32_t{1} << bit;
        if ((bits & mask) == 0) continue;
        const char* name = "?";
        for (const auto& n : names)
            if (static_cast<std::uint32_t>(n.value) == mask) name = n.name;
        text += ", ";
        text += name;
    }
    return text + ")";
}

// #Value turns the enumerator's identifier into its name text, so each name matches its spelling
// in Enums.h. The cast is needed because enum class values do not convert to integers implicitly.
#define ZIRK_NAME(Type, Value) {static_cast<std::int32_t>(Type::Value), #Value}

// Listed in the declaration order of Enums.h rather than numeric order, which does not matter
// because lookups compare values.
constexpr EnumName kErrorCodes[] = {
    ZIRK_NAME(EZKL_ErrorCode, None),
    ZIRK_NAME(EZKL_ErrorCode, Connection_General),
    ZIRK_NAME(EZKL_ErrorCode, Connect_NotConnected),
    ZIRK_NAME(EZKL_ErrorCode, Connect_ServerUnreachable),
    ZIRK_NAME(EZKL_ErrorCode, Connect_RegisterFailed),
    ZIRK_NAME(EZKL_ErrorCode, Connect_DeregisterFailed),
    ZIRK_NAME(EZKL_ErrorCode, Connect_RuntimeVersionTooOld),
    ZIRK_NAME(EZKL_ErrorCode, Connect_HeartbeatNoReply),
    ZIRK_NAME(EZKL_ErrorCode, Connect_ClientVersionTooOld),
    ZIRK_NAME(EZKL_ErrorCode, API_General),
    ZIRK_NAME(EZKL_ErrorCode, API_InitNotCalled),
    ZIRK_NAME(EZKL_ErrorCode, API_InitAlreadyCalled),
    ZIRK_NAME(EZKL_ErrorCode, API_InvalidArgument),
    ZIRK_NAME(EZKL_ErrorCode, API_NotRegistered),
    ZIRK_NAME(EZKL_ErrorCode, API_NullInPointer),
    ZIRK_NAME(EZKL_ErrorCode, API_InvalidEnumValue),
    ZIRK_NAME(EZKL_ErrorCode, API_NullOutPointersOnly),
    ZIRK_NAME(EZKL_ErrorCode, API_OverlappingOutPointers),
    ZIRK_NAME(EZKL_ErrorCode, API_CompositorNotSwapped),
    ZIRK_NAME(EZKL_ErrorCode, API_Timeout),
    ZIRK_NAME(EZKL_ErrorCode, Data_General),
    ZIRK_NAME(EZKL_ErrorCode, Data_RegisteredWrongVersion),
    ZIRK_NAME(EZKL_ErrorCode, Data_UnreadableNotFound),
    ZIRK_NAME(EZKL_ErrorCode, Data_NoUpdate),
    ZIRK_NAME(EZKL_ErrorCode, Data_Uncalibrated),
    ZIRK_NAME(EZKL_ErrorCode, Data_MissingIPCData),
    ZIRK_NAME(EZKL_ErrorCode, Hardware_General),
    ZIRK_NAME(EZKL_ErrorCode, Hardware_CoreFault),
    ZIRK_NAME(EZKL_ErrorCode, Hardware_CameraFault),
    ZIRK_NAME(EZKL_ErrorCode, Hardware_IMUFault),
    ZIRK_NAME(EZKL_ErrorCode, Hardware_ScreenFault),
    ZIRK_NAME(EZKL_ErrorCode, Hardware_SecurityFault),
    ZIRK_NAME(EZKL_ErrorCode, Hardware_Disconnected),
    ZIRK_NAME(EZKL_ErrorCode, Hardware_WrongFirmwareVersion),
    ZIRK_NAME(EZKL_ErrorCode, Server_General),
    ZIRK_NAME(EZKL_ErrorCode, Server_HardwareInterfaceInvalid),
    ZIRK_NAME(EZKL_ErrorCode, Server_HeartbeatNotRegistered),
    ZIRK_NAME(EZKL_ErrorCode, Server_DataCreationError),
    ZIRK_NAME(EZKL_ErrorCode, Server_ModuleError_ET),
    ZIRK_NAME(EZKL_ErrorCode, Code_NotImplementedYet),
    ZIRK_NAME(EZKL_ErrorCode, Code_FunctionDeprecated),
    ZIRK_NAME(EZKL_ErrorCode, Position_NoObjectsInView),
    ZIRK_NAME(EZKL_ErrorCode, Position_NoDlibRegressor),
    ZIRK_NAME(EZKL_ErrorCode, Position_NoCascadeClassifier),
    ZIRK_NAME(EZKL_ErrorCode, Position_NoModel),
    ZIRK_NAME(EZKL_ErrorCode, Position_NoImages),
    ZIRK_NAME(EZKL_ErrorCode, Position_InvalidFile),
    ZIRK_NAME(EZKL_ErrorCode, Position_NoCamParaSet),
    ZIRK_NAME(EZKL_ErrorCode, Position_CantUpdateOptical),
    ZIRK_NAME(EZKL_ErrorCode, Position_ObjectNotTracked),
    ZIRK_NAME(EZKL_ErrorCode, Position_NoCameraFound),
    ZIRK_NAME(EZKL_ErrorCode, Eye_Left_NoDlibRegressor),
    ZIRK_NAME(EZKL_ErrorCode, Eye_Right_NoDlibRegressor),
    ZIRK_NAME(EZKL_ErrorCode, Eye_CalibrationFailed),
    ZIRK_NAME(EZKL_ErrorCode, Eye_LoadCalibrationFailed),
    ZIRK_NAME(EZKL_ErrorCode, User_General),
    ZIRK_NAME(EZKL_ErrorCode, User_ErrorLoadingProfile),
    ZIRK_NAME(EZKL_ErrorCode, Compositor_UnableToCreateDeviceAndContext),
    ZIRK_NAME(EZKL_ErrorCode, Compositor_UnableToUseTexture),
    ZIRK_NAME(EZKL_ErrorCode, Compositor_DeviceMismatch),
    ZIRK_NAME(EZKL_ErrorCode, Compositor_IncompatibleCompositorVersion),
    ZIRK_NAME(EZKL_ErrorCode, Compositor_UnableToFindRuntime),
    ZIRK_NAME(EZKL_ErrorCode, Compositor_DisconnectedFromRuntime),
    ZIRK_NAME(EZKL_ErrorCode, Compositor_ErrorCreatingTexturesOnDevice),
    ZIRK_NAME(EZKL_ErrorCode, Compositor_NoEyeSpecifiedForSubmit),
    ZIRK_NAME(EZKL_ErrorCode, UnknownError),
};
// 66 is the number of EZKL_ErrorCode enumerators in Enums.h, so every code has a name. The assert
// catches a line dropped or added here, but a new enumerator in Enums.h still needs its own line
// and an updated count.
static_assert(std::size(kErrorCodes) == 66, "the error-code table has 66 named values");

// EZKL_DataType has no values 7 to 9, so those numbers print in the fallback form, such as
// "EZKL_DataType(8)".
constexpr EnumName kDataTypes[] = {
    ZIRK_NAME(EZKL_DataType, HeadsetState), ZIRK_NAME(EZKL_DataType, Orientation),
    ZIRK_NAME(EZKL_DataType, Position),     ZIRK_NAME(EZKL_DataType, Gaze),
    ZIRK_NAME(EZKL_DataType, EyeImage),     ZIRK_NAME(EZKL_DataType, Message),
    ZIRK_NAME(EZKL_DataType, PositionImage), ZIRK_NAME(EZKL_DataType, Metrics),
};
// The None members are left out because flagsText compares names only against single-bit masks, so
// an entry for 0 could never match.
constexpr EnumName kClientCapabilities[] = {
    ZIRK_NAME(EZKL_ClientCapabilities, Gaze),
    ZIRK_NAME(EZKL_ClientCapabilities, Orientation),
    ZIRK_NAME(EZKL_ClientCapabilities, Position),
};
constexpr EnumName kResearchCapabilities[] = {
    ZIRK_NAME(EZKL_ResearchCapabilities, EyeImage),
    ZIRK_NAME(EZKL_ResearchCapabilities, PositionImage),
};
constexpr EnumName kGraphicsApis[] = {
    ZIRK_NAME(EZKL_GraphicsAPI, DirectX), ZIRK_NAME(EZKL_GraphicsAPI, OpenGL), ZIRK_NAME(EZKL_GraphicsAPI, Metal)};
constexpr EnumName kPlayingStates[] = {
    ZIRK_NAME(PlayingState, Off), ZIRK_NAME(PlayingState, Play), ZIRK_NAME(PlayingState, Pause)};
constexpr EnumName kRecordingOptions[] = {
    ZIRK_NAME(RecordingOptions, Raw), ZIRK_NAME(RecordingOptions, Processed),
    ZIRK_NAME(RecordingOptions, BothSeparate), ZIRK_NAME(RecordingOptions, BothTogether)};
constexpr EnumName kRecordingStates[] = {ZIRK_NAME(RecordingState, Off), ZIRK_NAME(RecordingState, Recording)};
constexpr EnumName kVideoTypes[] = {ZIRK_NAME(VideoType, Eye), ZIRK_NAME(VideoType, Pos)};

#undef ZIRK_NAME

// Converts through the enum's underlying std::int32_t, so the number is kept exactly, including
// values no enumerator names.
template <class E>
std::int32_t raw(E value) {
    return static_cast<std::int32_t>(value);
}

}  // namespace

// The overloads differ only in table and type text; only the two capability sets go through
// flagsText.
std::string toString(EZKL_ErrorCode value) { return plainText("EZKL_ErrorCode", kErrorCodes, raw(value)); }
std::string toString(EZKL_DataType value) { return plainText("EZKL_DataType", kDataTypes, raw(value)); }
std::string toString(EZKL_ClientCapabilities value) {
    return flagsText("EZKL_ClientCapabilities", kClientCapabilities, raw(value));
}
std::string toString(EZKL_ResearchCapabilities value) {
    return flagsText("EZKL_ResearchCapabilities", kResearchCapabilities, raw(value));
}
std::string toString(EZKL_GraphicsAPI value) { return plainText("EZKL_GraphicsAPI", kGraphicsApis, raw(value)); }
std::string toString(PlayingState value) { return plainText("PlayingState", kPlayingStates, raw(value)); }
std::string toString(RecordingOptions value) { return plainText("RecordingOptions", kRecordingOptions, raw(value)); }
std::string toString(RecordingState value) { return plainText("RecordingState", kRecordingStates, raw(value)); }
std::string toString(VideoType value) { return plainText("VideoType", kVideoTypes, raw(value)); }
// Plain numbers get no type prefix, only the decimal digits: -3 gives "-3".
std::string toString(std::int32_t value) { return std::to_string(value); }
