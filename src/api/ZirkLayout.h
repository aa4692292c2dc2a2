/* Compile-time checks that the public records have the layout of the 64-bit C ABI they are specified for:
   natural alignment, fields in order, one-byte bool, 64-bit pointers and size_t. Included by the library's
   sources, C and C++ alike. */
#ifndef ZIRK_LAYOUT_H
#define ZIRK_LAYOUT_H

#include "api/ZirkTypes.h"

#ifdef __cplusplus
/* Stringizing the condition makes the compiler's message show the exact check that failed, for
   example offsetof(Zirk_Pose, id) == (0). */
#define ZIRK_LAYOUT(condition) static_assert(condition, #condition)
#else
/* C uses the C11 keyword, which requires a message argument, so both forms carry the same
   stringized text. */
#define ZIRK_LAYOUT(condition) _Static_assert(condition, #condition)
#endif

/* Checks one field's byte offset; ZIRK_FIELD(Zirk_Vec3, z, 8) passes only when z starts 8 bytes
   in, right after y at 4. */
#define ZIRK_FIELD(type, field, offset) ZIRK_LAYOUT(offsetof(type, field) == (offset))

/* These three reject any target whose bool is not one byte or whose pointers and size_t are not
   64-bit, such as a 32-bit build. */
ZIRK_LAYOUT(sizeof(bool) == 1);
ZIRK_LAYOUT(sizeof(void*) == 8);
ZIRK_LAYOUT(sizeof(size_t) == 8);
/* Each enum checked here must be 4 bytes, so C and C++ builds agree on the offsets of the fields
   that follow it. */
ZIRK_LAYOUT(sizeof(Zirk_ErrorCode) == 4);
ZIRK_LAYOUT(sizeof(Zirk_ClientCapabilities) == 4);
ZIRK_LAYOUT(sizeof(Zirk_ResearchCapabilities) == 4);
ZIRK_LAYOUT(sizeof(Zirk_Eye) == 4);
ZIRK_LAYOUT(sizeof(Zirk_LogLevel) == 4);
ZIRK_LAYOUT(sizeof(Zirk_GraphicsAPI) == 4);
ZIRK_LAYOUT(sizeof(Zirk_AlphaMode) == 4);
ZIRK_LAYOUT(sizeof(Zirk_CompositorLayerType) == 4);
ZIRK_LAYOUT(sizeof(Zirk_ImageType) == 4);

ZIRK_LAYOUT(sizeof(Zirk_Vec2) == 8);
ZIRK_FIELD(Zirk_Vec2, y, 4);
ZIRK_LAYOUT(sizeof(Zirk_Vec2i) == 8);
ZIRK_FIELD(Zirk_Vec2i, y, 4);
ZIRK_LAYOUT(sizeof(Zirk_Vec3) == 12);
ZIRK_FIELD(Zirk_Vec3, y, 4);
ZIRK_FIELD(Zirk_Vec3, z, 8);
ZIRK_LAYOUT(sizeof(Zirk_Quaternion) == 16);
ZIRK_FIELD(Zirk_Quaternion, w, 12);
ZIRK_LAYOUT(sizeof(Zirk_Ray) == 24);
ZIRK_FIELD(Zirk_Ray, direction, 12);

/* orientation fills bytes 16 to 32, then six fields sit 12 bytes apart at 32, 44, 56, 68, 80 and
   92; the last ends at exactly 104, with no tail padding. */
ZIRK_LAYOUT(sizeof(Zirk_Pose) == 104);
ZIRK_FIELD(Zirk_Pose, id, 0);
ZIRK_FIELD(Zirk_Pose, timestamp, 8);
ZIRK_FIELD(Zirk_Pose, orientation, 16);
ZIRK_FIELD(Zirk_Pose, angularVelocity, 32);
ZIRK_FIELD(Zirk_Pose, angularAcceleration, 44);
ZIRK_FIELD(Zirk_Pose, position, 56);
ZIRK_FIELD(Zirk_Pose, standingPosition, 68);
ZIRK_FIELD(Zirk_Pose, velocity, 80);
ZIRK_FIELD(Zirk_Pose, acceleration, 92);

ZIRK_LAYOUT(sizeof(Zirk_GazeVector) == 32);
ZIRK_FIELD(Zirk_GazeVector, timestamp, 8);
ZIRK_FIELD(Zirk_GazeVector, vector, 16);

/* ray spans 24 bytes, from 16 to 40, matching the size checked for Zirk_Ray above, so distance
   begins at 40. */
ZIRK_LAYOUT(sizeof(Zirk_GazeConvergenceData) == 56);
ZIRK_FIELD(Zirk_GazeConvergenceData, timestamp, 8);
ZIRK_FIELD(Zirk_GazeConvergenceData, ray, 16);
ZIRK_FIELD(Zirk_GazeConvergenceData, distance, 40);
ZIRK_FIELD(Zirk_GazeConvergenceData, pupilDilation, 44);
ZIRK_FIELD(Zirk_GazeConvergenceData, attention, 48);

ZIRK_LAYOUT(sizeof(Zirk_Versions) == 44);
ZIRK_FIELD(Zirk_Versions, clientMinor, 4);
ZIRK_FIELD(Zirk_Versions, clientBuild, 8);
ZIRK_FIELD(Zirk_Versions, clientProtocol, 12);
ZIRK_FIELD(Zirk_Versions, runtimeMajor, 16);
ZIRK_FIELD(Zirk_Versions, runtimeMinor, 20);
ZIRK_FIELD(Zirk_Versions, runtimeBuild, 24);
ZIRK_FIELD(Zirk_Versions, firmware, 28);
ZIRK_FIELD(Zirk_Versions, maxFirmware, 32);
ZIRK_FIELD(Zirk_Versions, minFirmware, 36);
ZIRK_FIELD(Zirk_Versions, tooOldHeadsetConnected, 40);

ZIRK_LAYOUT(sizeof(Zirk_HeadsetHardwareInfo) == 768);
ZIRK_FIELD(Zirk_HeadsetHardwareInfo, manufacturer, 256);
ZIRK_FIELD(Zirk_HeadsetHardwareInfo, modelName, 512);

ZIRK_LAYOUT(sizeof(Zirk_Matrix44) == 64);
ZIRK_LAYOUT(sizeof(Zirk_ProjectionParams) == 16);
ZIRK_FIELD(Zirk_ProjectionParams, right, 4);
ZIRK_FIELD(Zirk_ProjectionParams, top, 8);
ZIRK_FIELD(Zirk_ProjectionParams, bottom, 12);

/* Laid out unlike the client's SZKL_CompositorLayerCreateInfo, which has four bools right after
   type. Here alphaMode sits at 8, and the bools at 12 and 13 leave two bytes of tail padding up to
   16. */
ZIRK_LAYOUT(sizeof(Zirk_CompositorLayerCreateInfo) == 16);
ZIRK_FIELD(Zirk_CompositorLayerCreateInfo, disableTimeWarp, 4);
ZIRK_FIELD(Zirk_CompositorLayerCreateInfo, alphaMode, 8);
ZIRK_FIELD(Zirk_CompositorLayerCreateInfo, disableFading, 12);
ZIRK_FIELD(Zirk_CompositorLayerCreateInfo, disableDistortion, 13);

ZIRK_LAYOUT(sizeof(Zirk_CompositorLayer) == 12);
ZIRK_FIELD(Zirk_CompositorLayer, idealResolutionPerEye, 4);

ZIRK_LAYOUT(sizeof(Zirk_CompositorTexture) == 4);
/* The DX11 and Metal records keep texture at 8, and the GL record keeps context at 8; each record
   is 16 bytes. */
ZIRK_LAYOUT(sizeof(Zirk_DX11Texture) == 16);
ZIRK_FIELD(Zirk_DX11Texture, texture, 8);
ZIRK_LAYOUT(sizeof(Zirk_GLTexture) == 16);
ZIRK_FIELD(Zirk_GLTexture, textureId, 4);
ZIRK_FIELD(Zirk_GLTexture, context, 8);
ZIRK_LAYOUT(sizeof(Zirk_MetalTexture) == 16);
ZIRK_FIELD(Zirk_MetalTexture, texture, 8);

ZIRK_LAYOUT(sizeof(Zirk_TextureBounds) == 16);
ZIRK_FIELD(Zirk_TextureBounds, top, 4);
ZIRK_FIELD(Zirk_TextureBounds, right, 8);
ZIRK_FIELD(Zirk_TextureBounds, bottom, 12);
/* The offsets add up. bounds at 8 plus a 16-byte Zirk_TextureBounds gives 24. In the submit
   record, 8 plus Zirk_Pose's 104 gives 112 for left, 112 + 24 gives 136 for right, and 136 + 24
   gives 160. */
ZIRK_LAYOUT(sizeof(Zirk_CompositorLayerEyeSubmitInfo) == 24);
ZIRK_FIELD(Zirk_CompositorLayerEyeSubmitInfo, bounds, 8);
ZIRK_LAYOUT(sizeof(Zirk_CompositorLayerSubmitInfo) == 160);
ZIRK_FIELD(Zirk_CompositorLayerSubmitInfo, pose, 8);
ZIRK_FIELD(Zirk_CompositorLayerSubmitInfo, left, 112);
ZIRK_FIELD(Zirk_CompositorLayerSubmitInfo, right, 136);

ZIRK_LAYOUT(sizeof(Zirk_AdapterId) == 8);
ZIRK_FIELD(Zirk_AdapterId, highPart, 4);
ZIRK_LAYOUT(sizeof(Zirk_Buffer) == 16);
ZIRK_FIELD(Zirk_Buffer, length, 8);

ZIRK_LAYOUT(sizeof(Zirk_ResearchGaze) == 32);
ZIRK_FIELD(Zirk_ResearchGaze, timestamp, 8);
ZIRK_FIELD(Zirk_ResearchGaze, pupilRadiusL, 16);
ZIRK_FIELD(Zirk_ResearchGaze, pupilRadiusR, 20);
ZIRK_FIELD(Zirk_ResearchGaze, iod, 24);
ZIRK_FIELD(Zirk_ResearchGaze, ipd, 28);

ZIRK_LAYOUT(sizeof(Zirk_BitmapImage) == 32);
ZIRK_FIELD(Zirk_BitmapImage, type, 8);
ZIRK_FIELD(Zirk_BitmapImage, image, 16);

#undef ZIRK_FIELD
#undef ZIRK_LAYOUT

#endif
