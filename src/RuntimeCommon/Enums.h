/*
 * Declares the internal enums, each backed by std::int32_t, so a value converts to the same 32-bit
 * number that EnumText looks up. The error codes fall into numbered bands, one range per area,
 * with gaps between the bands. The two capability enums are bit sets of distinct powers of two.
 * EZKL_DataType jumps from 6 to 10, and the last five enums count up from 0 without gaps.
 */
#pragma once
// The system's internal enums that are logged by name (see EnumText.h for their texts).

#include <cstdint>

// The result of every operation of the object interfaces; the C API returns the same numbers.
// The connection group is declared in its historical order; every value is explicit.
enum class EZKL_ErrorCode : std::int32_t {
    None = 0,

    Connection_General = 1,
    // Declared second but numbered 7, as Connect_DeregisterFailed is 8. The connection group still
    // covers exactly 1 to 8, and its source order does not change any number.
    Connect_NotConnected = 7,
    Connect_ServerUnreachable = 2,
    Connect_RegisterFailed = 3,
    Connect_DeregisterFailed = 8,
    Connect_RuntimeVersionTooOld = 4,
    Connect_HeartbeatNoReply = 5,
    Connect_ClientVersionTooOld = 6,

    // The API group subdivides the hundreds band by tens: 101 to 104, 110 to 111, 120 to 122, then
    // 130.
    API_General = 100,
    API_InitNotCalled = 101,
    API_InitAlreadyCalled = 102,
    API_InvalidArgument = 103,
    API_NotRegistered = 104,
    API_NullInPointer = 110,
    API_InvalidEnumValue = 111,
    API_NullOutPointersOnly = 120,
    API_OverlappingOutPointers = 121,
    API_CompositorNotSwapped = 122,
    API_Timeout = 130,

    // From Data on, each group takes its own thousand, so value / 1000 gives the group: 2007 /
    // 1000 = 2 is Hardware, and 8009 / 1000 = 8 is Compositor.
    Data_General = 1000,
    Data_RegisteredWrongVersion = 1001,
    Data_UnreadableNotFound = 1002,
    Data_NoUpdate = 1003,
    Data_Uncalibrated = 1004,
    Data_MissingIPCData = 1005,

    Hardware_General = 2000,
    Hardware_CoreFault = 2001,
    Hardware_CameraFault = 2002,
    Hardware_IMUFault = 2003,
    Hardware_ScreenFault = 2004,
    Hardware_SecurityFault = 2005,
    Hardware_Disconnected = 2006,
    Hardware_WrongFirmwareVersion = 2007,

    Server_General = 3000,
    Server_HardwareInterfaceInvalid = 3001,
    Server_HeartbeatNotRegistered = 3002,
    Server_DataCreationError = 3003,
    Server_ModuleError_ET = 3004,

    Code_NotImplementedYet = 4000,
    Code_FunctionDeprecated = 4001,

    Position_NoObjectsInView = 5000,
    Position_NoDlibRegressor = 5001,
    Position_NoCascadeClassifier = 5002,
    Position_NoModel = 5003,
    Position_NoImages = 5004,
    Position_InvalidFile = 5005,
    Position_NoCamParaSet = 5006,
    Position_CantUpdateOptical = 5007,
    Position_ObjectNotTracked = 5008,
    Position_NoCameraFound = 5009,

    Eye_Left_NoDlibRegressor = 6000,
    Eye_Right_NoDlibRegressor = 6001,
    Eye_CalibrationFailed = 6002,
    Eye_LoadCalibrationFailed = 6003,

    User_General = 7000,
    User_ErrorLoadingProfile = 7001,

    Compositor_UnableToCreateDeviceAndContext = 8000,
    Compositor_UnableToUseTexture = 8001,
    Compositor_DeviceMismatch = 8002,
    Compositor_IncompatibleCompositorVersion = 8003,
    Compositor_UnableToFindRuntime = 8004,
    // 8005 and 8007 are unassigned, so toString shows such a number as "EZKL_ErrorCode(8005)".
    Compositor_DisconnectedFromRuntime = 8006,
    Compositor_ErrorCreatingTexturesOnDevice = 8008,
    Compositor_NoEyeSpecifiedForSubmit = 8009,

    UnknownError = 9000,
};

// The data streams of the runtime service.
enum class EZKL_DataType : std::int32_t {
    HeadsetState = 0,
    Orientation = 1,
    Position = 2,
    Gaze = 3,
    EyeImage = 4,
    Message = 5,
    PositionImage = 6,
    Metrics = 10,
};

// Bit sets.
enum class EZKL_ClientCapabilities : std::int32_t { None = 0, Gaze = 1, Orientation = 2, Position = 4 };
enum class EZKL_ResearchCapabilities : std::int32_t { None = 0, EyeImage = 1, PositionImage = 2 };

enum class EZKL_GraphicsAPI : std::int32_t { DirectX = 0, OpenGL = 1, Metal = 2 };
enum class PlayingState : std::int32_t { Off = 0, Play = 1, Pause = 2 };
enum class RecordingOptions : std::int32_t { Raw = 0, Processed = 1, BothSeparate = 2, BothTogether = 3 };
enum class RecordingState : std::int32_t { Off = 0, Recording = 1 };
enum class VideoType : std::int32_t { Eye = 0, Pos = 1 };
