/* Public records, enums and handle types of the client library. Plain C, usable from C and C++.
   Records have the natural alignment of the 64-bit C ABI; every enum is a 32-bit signed integer. */
#ifndef ZIRK_TYPES_H
#define ZIRK_TYPES_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handles: the addresses of the client objects behind them. */
typedef struct Zirk_Headset_ Zirk_Headset_;
/* Each handle type points to an incomplete struct, so handles of different kinds cannot be passed
   for one another without a cast, and callers can only pass them on. */
typedef struct Zirk_ResearchHeadset_ Zirk_ResearchHeadset_;
typedef struct Zirk_Compositor_ Zirk_Compositor_;
typedef Zirk_Headset_* Zirk_Headset;
typedef Zirk_ResearchHeadset_* Zirk_ResearchHeadset;
typedef Zirk_Compositor_* Zirk_Compositor;

/* Codes are grouped by range: connection codes below 100, API misuse from 100, data from 1000,
   hardware from 2000, server from 3000, then code, position, eye, user and compositor codes, with
   9000 for anything unknown. Values within a group are not listed in numeric order (NotConnected
   is 7, after General 1), so compare by name, not by position in the list. */
typedef int32_t Zirk_ErrorCode;
enum {
    Zirk_ErrorCode_None = 0,
    Zirk_ErrorCode_Connection_General = 1,
    Zirk_ErrorCode_Connect_NotConnected = 7,
    Zirk_ErrorCode_Connect_ServerUnreachable = 2,
    Zirk_ErrorCode_Connect_RegisterFailed = 3,
    Zirk_ErrorCode_Connect_DeregisterFailed = 8,
    Zirk_ErrorCode_Connect_RuntimeVersionTooOld = 4,
    Zirk_ErrorCode_Connect_HeartbeatNoReply = 5,
    Zirk_ErrorCode_Connect_ClientVersionTooOld = 6,
    Zirk_ErrorCode_API_General = 100,
    Zirk_ErrorCode_API_InitNotCalled = 101,
    Zirk_ErrorCode_API_InitAlreadyCalled = 102,
    Zirk_ErrorCode_API_InvalidArgument = 103,
    Zirk_ErrorCode_API_NotRegistered = 104,
    Zirk_ErrorCode_API_NullInPointer = 110,
    Zirk_ErrorCode_API_InvalidEnumValue = 111,
    Zirk_ErrorCode_API_NullOutPointersOnly = 120,
    Zirk_ErrorCode_API_OverlappingOutPointers = 121,
    Zirk_ErrorCode_API_CompositorNotSwapped = 122,
    Zirk_ErrorCode_API_Timeout = 130,
    Zirk_ErrorCode_Data_General = 1000,
    Zirk_ErrorCode_Data_RegisteredWrongVersion = 1001,
    Zirk_ErrorCode_Data_UnreadableNotFound = 1002,
    Zirk_ErrorCode_Data_NoUpdate = 1003,
    Zirk_ErrorCode_Data_Uncalibrated = 1004,
    Zirk_ErrorCode_Data_MissingIPCData = 1005,
    Zirk_ErrorCode_Hardware_General = 2000,
    Zirk_ErrorCode_Hardware_CoreFault = 2001,
    Zirk_ErrorCode_Hardware_CameraFault = 2002,
    Zirk_ErrorCode_Hardware_IMUFault = 2003,
    Zirk_ErrorCode_Hardware_ScreenFault = 2004,
    Zirk_ErrorCode_Hardware_SecurityFault = 2005,
    Zirk_ErrorCode_Hardware_Disconnected = 2006,
    Zirk_ErrorCode_Hardware_WrongFirmwareVersion = 2007,
    Zirk_ErrorCode_Server_General = 3000,
    Zirk_ErrorCode_Server_HardwareInterfaceInvalid = 3001,
    Zirk_ErrorCode_Server_HeartbeatNotRegistered = 3002,
    Zirk_ErrorCode_Server_DataCreationError = 3003,
    Zirk_ErrorCode_Server_ModuleError_ET = 3004,
    Zirk_ErrorCode_Code_NotImplementedYet = 4000,
    Zirk_ErrorCode_Code_FunctionDeprecated = 4001,
    Zirk_ErrorCode_Position_NoObjectsInView = 5000,
    Zirk_ErrorCode_Position_NoDlibRegressor = 5001,
    Zirk_ErrorCode_Position_NoCascadeClassifier = 5002,
    Zirk_ErrorCode_Position_NoModel = 5003,
    Zirk_ErrorCode_Position_NoImages = 5004,
    Zirk_ErrorCode_Position_InvalidFile = 5005,
    Zirk_ErrorCode_Position_NoCamParaSet = 5006,
    Zirk_ErrorCode_Position_CantUpdateOptical = 5007,
    Zirk_ErrorCode_Position_ObjectNotTracked = 5008,
    Zirk_ErrorCode_Position_NoCameraFound = 5009,
    Zirk_ErrorCode_Eye_Left_NoDlibRegressor = 6000,
    Zirk_ErrorCode_Eye_Right_NoDlibRegressor = 6001,
    Zirk_ErrorCode_Eye_CalibrationFailed = 6002,
    Zirk_ErrorCode_Eye_LoadCalibrationFailed = 6003,
    Zirk_ErrorCode_User_General = 7000,
    Zirk_ErrorCode_User_ErrorLoadingProfile = 7001,
    Zirk_ErrorCode_Compositor_UnableToCreateDeviceAndContext = 8000,
    Zirk_ErrorCode_Compositor_UnableToUseTexture = 8001,
    Zirk_ErrorCode_Compositor_DeviceMismatch = 8002,
    Zirk_ErrorCode_Compositor_IncompatibleCompositorVersion = 8003,
    Zirk_ErrorCode_Compositor_UnableToFindRuntime = 8004,
    Zirk_ErrorCode_Compositor_DisconnectedFromRuntime = 8006,
    Zirk_ErrorCode_Compositor_ErrorCreatingTexturesOnDevice = 8008,
    Zirk_ErrorCode_Compositor_NoEyeSpecifiedForSubmit = 8009,
    Zirk_ErrorCode_UnknownError = 9000
};

/* The values are distinct bits, so capabilities combine with bitwise OR; for example Gaze |
   Position is 5. */
typedef int32_t Zirk_ClientCapabilities;
enum {
    Zirk_ClientCapabilities_None = 0,
    Zirk_ClientCapabilities_Gaze = 1,
    Zirk_ClientCapabilities_Orientation = 2,
    Zirk_ClientCapabilities_Position = 4
};

/* Distinct bits like the client capabilities, so EyeImage | PositionImage is 3. */
typedef int32_t Zirk_ResearchCapabilities;
enum {
    Zirk_ResearchCapabilities_None = 0,
    Zirk_ResearchCapabilities_EyeImage = 1,
    Zirk_ResearchCapabilities_PositionImage = 2
};

/* Both is 3, which is Left | Right, so an eye value can be tested bit by bit. */
typedef int32_t Zirk_Eye;
enum { Zirk_Eye_Neither = 0, Zirk_Eye_Left = 1, Zirk_Eye_Right = 2, Zirk_Eye_Both = 3 };

typedef int32_t Zirk_LogLevel;
enum { Zirk_LogLevel_Debug = 0, Zirk_LogLevel_Warning = 1, Zirk_LogLevel_Error = 2 };

typedef int32_t Zirk_GraphicsAPI;
enum { Zirk_GraphicsAPI_DirectX = 0, Zirk_GraphicsAPI_OpenGL = 1, Zirk_GraphicsAPI_Metal = 2 };

/* The compositor client turns this into a blending flag: Auto disables blending only for a Base
   layer, One always disables it, and Sample (or any other value) keeps it. */
typedef int32_t Zirk_AlphaMode;
enum { Zirk_AlphaMode_Auto = 0, Zirk_AlphaMode_One = 1, Zirk_AlphaMode_Sample = 2 };

/* Overlay is 1 << 16 and Diagnostic is 1 << 17; CreateLayer rejects any type other than these
   three values with API_InvalidArgument. */
typedef int32_t Zirk_CompositorLayerType;
enum {
    Zirk_CompositorLayerType_Base = 0,
    Zirk_CompositorLayerType_Overlay = 65536,
    Zirk_CompositorLayerType_Diagnostic = 131072
};

typedef int32_t Zirk_ImageType;
enum { Zirk_ImageType_StereoEye = 0, Zirk_ImageType_Position = 1 };

typedef struct Zirk_Vec2 { float x, y; } Zirk_Vec2;
typedef struct Zirk_Vec2i { int32_t x, y; } Zirk_Vec2i;
typedef struct Zirk_Vec3 { float x, y, z; } Zirk_Vec3;
typedef struct Zirk_Quaternion { float x, y, z, w; } Zirk_Quaternion;

typedef struct Zirk_Ray {
    Zirk_Vec3 origin;
    Zirk_Vec3 direction;
} Zirk_Ray;

/* When a pose is written into a layer block, every field except standingPosition is copied into
   the 100-byte pose record. */
typedef struct Zirk_Pose {
    uint64_t id;
    uint64_t timestamp;
    Zirk_Quaternion orientation;
    Zirk_Vec3 angularVelocity;
    Zirk_Vec3 angularAcceleration;
    Zirk_Vec3 position;
    Zirk_Vec3 standingPosition;
    Zirk_Vec3 velocity;
    Zirk_Vec3 acceleration;
} Zirk_Pose;

typedef struct Zirk_GazeVector {
    uint64_t id;
    uint64_t timestamp;
    Zirk_Vec3 vector;
} Zirk_GazeVector;

typedef struct Zirk_GazeConvergenceData {
    uint64_t id;
    uint64_t timestamp;
    Zirk_Ray ray;
    float distance;
    float pupilDilation;
    bool attention;
} Zirk_GazeConvergenceData;

typedef struct Zirk_Versions {
    int32_t clientMajor, clientMinor, clientBuild, clientProtocol;
    int32_t runtimeMajor, runtimeMinor, runtimeBuild;
    int32_t firmware, maxFirmware, minFirmware;
    bool tooOldHeadsetConnected;
} Zirk_Versions;

/* Each field is a fixed 256-byte character array inside the record, so the record can be copied
   whole with no separate allocation. */
typedef struct Zirk_HeadsetHardwareInfo {
    char serialNumber[256];
    char manufacturer[256];
    char modelName[256];
} Zirk_HeadsetHardwareInfo;

/* Row-major: mat[row][column]. */
typedef struct Zirk_Matrix44 { float mat[4][4]; } Zirk_Matrix44;

typedef struct Zirk_ProjectionParams { float left, right, top, bottom; } Zirk_ProjectionParams;

/* CreateLayer copies type, disableTimeWarp, disableFading and disableDistortion as they are, and
   replaces alphaMode with a derived disable-blending flag before sending the layer to the
   compositor. */
typedef struct Zirk_CompositorLayerCreateInfo {
    Zirk_CompositorLayerType type;
    bool disableTimeWarp;
    Zirk_AlphaMode alphaMode;
    bool disableFading;
    bool disableDistortion;
} Zirk_CompositorLayerCreateInfo;

/* Filled by CreateLayer: layerId comes from the client's increasing per-client counter, and
   idealResolutionPerEye is the width and height the compositor wrote into the layer's block, each
   checked to lie in 1..16384. */
typedef struct Zirk_CompositorLayer {
    int32_t layerId;
    Zirk_Vec2i idealResolutionPerEye;
} Zirk_CompositorLayer;

/* This is the first member of each concrete texture record, so a pointer to a Zirk_DX11Texture,
   Zirk_GLTexture or Zirk_MetalTexture can be passed as a pointer to this; graphicsAPI tells the
   reader which record it really is. */
typedef struct Zirk_CompositorTexture { Zirk_GraphicsAPI graphicsAPI; } Zirk_CompositorTexture;

typedef struct Zirk_DX11Texture {
    Zirk_CompositorTexture parent;
    void* texture;
} Zirk_DX11Texture;

/* The texture is named by its id; context carries the graphics context it belongs to. */
typedef struct Zirk_GLTexture {
    Zirk_CompositorTexture parent;
    uint32_t textureId;
    void* context;
} Zirk_GLTexture;

typedef struct Zirk_MetalTexture {
    Zirk_CompositorTexture parent;
    void* texture;
} Zirk_MetalTexture;

typedef struct Zirk_TextureBounds { float left, top, right, bottom; } Zirk_TextureBounds;

/* texInfo points at the parent member of one of the concrete texture records; bounds selects the
   part of that texture used for this eye. */
typedef struct Zirk_CompositorLayerEyeSubmitInfo {
    Zirk_CompositorTexture* texInfo;
    Zirk_TextureBounds bounds;
} Zirk_CompositorLayerEyeSubmitInfo;

/* layerId is the value CreateLayer returned; the pose goes with the frame, and left and right each
   describe one eye's texture. */
typedef struct Zirk_CompositorLayerSubmitInfo {
    int32_t layerId;
    Zirk_Pose pose;
    Zirk_CompositorLayerEyeSubmitInfo left;
    Zirk_CompositorLayerEyeSubmitInfo right;
} Zirk_CompositorLayerSubmitInfo;

typedef struct Zirk_AdapterId {
    uint32_t lowPart;
    int32_t highPart;
} Zirk_AdapterId;

/* A pointer and a length in bytes; the record does not say who owns the bytes. */
typedef struct Zirk_Buffer {
    void* data;
    size_t length;
} Zirk_Buffer;

typedef struct Zirk_ResearchGaze {
    uint64_t id;
    uint64_t timestamp;
    float pupilRadiusL, pupilRadiusR, iod, ipd;
} Zirk_ResearchGaze;

/* type tells whether the buffer holds a stereo eye image or a position image. */
typedef struct Zirk_BitmapImage {
    uint64_t timestamp;
    Zirk_ImageType type;
    Zirk_Buffer image;
} Zirk_BitmapImage;

#ifdef __cplusplus
}
#endif

#endif
