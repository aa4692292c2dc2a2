// The enums of the module.
#include "Bindings.h"
#include "Enum.h"

#include "api/ZirkTypes.h"

#include <vector>

namespace py = pybind11;

namespace ZirkPython {
namespace {

// Holds the address of each enum's `Registry::entries` slot rather than the dict itself, so that a
// release can null the registry's own field. The order of entries is the order in which the enum
// constructors ran.
std::vector<PyObject**>& memberTables() {
    // Allocated once and never deleted, like `Enum::registry()`. The addresses it keeps point into
    // registries that are never destroyed, so they stay valid for as long as this list can be
    // read.
    static auto* const tables = new std::vector<PyObject**>;
    return *tables;
}

}  // namespace

// Each `Enum` constructor calls this once, right after it stores a fresh dict in its registry. An
// enum defined twice with no release in between notes the same slot twice. The second `Py_CLEAR`
// then finds a null pointer and does nothing.
void noteEnumMemberTable(PyObject** table) {
    memberTables().push_back(table);
}

// After this runs, each noted registry's `entries` is null until that enum's constructor runs
// again and stores a new dict. `__members__` and `isMember()` read that field, so they belong to a
// definition that has been redone.
void releaseEnumMemberTables() {
    // `Py_CLEAR` nulls the slot before it drops the dict's reference. The dict then lets go of the
    // member objects, and the members stop holding their classes alive.
    for (PyObject** table : memberTables()) Py_CLEAR(*table);
    // Emptied so that the tables noted from here on are only those of the next definition, and a
    // slot already cleared is not visited again.
    memberTables().clear();
}

void bindClientCapabilities(py::module_& m) {
    // The `Enum` here is a temporary, and the class stays reachable through `m` after the
    // statement ends. The order of the `.member()` calls becomes the order of `__members__` and
    // the first-match order of the text form.
    ClientCapabilitiesEnum(m, "ClientCapabilities",
                           "List of capabilities usable by clients\n"
                           "\n"
                           "- `None_`: No capabilities requested\n"
                           "- `Gaze`: Enables eye tracking\n"
                           "- `Orientation`: Enables headset orientation tracking\n"
                           "- `Position:`: Enables headset position tracking\n"
                           "\n"
                           "Most features require registering for the relevant capability. A client that queries "
                           "data of a capability it has not registered for gets `API_NotRegistered`.\n"
                           "\n"
                           "The capabilities are a flag set: its items support the operators `+` (union) and `-` "
                           "(removal), and the containment operator `in`.\n"
                           "\n"
                           "The runtime keeps any set of hardware and software running as long as at least one "
                           "client has registered a capability that needs it.\n"
                           "\n"
                           "Registering a capability does not mean that it is running: with no position-tracking "
                           "camera attached, no position tracking happens, however many clients registered for "
                           "it.")
        .member("None_", Zirk_ClientCapabilities_None)
        .member("Gaze", Zirk_ClientCapabilities_Gaze)
        .member("Orientation", Zirk_ClientCapabilities_Orientation)
        .member("Position", Zirk_ClientCapabilities_Position)
        .capabilityOperators("Returns `True` iff `cap2 in cap1`.");
}

// A module function's result is a new object per call. It compares equal to the matching member
// through `__eq__` on `val`, but `isMember()` is false for it. If two constants share a value,
// `repr` shows the name registered first.
void bindErrorCode(py::module_& m) {
    // The lines starting with `//` below are part of the string literal, not C++ comments, so they
    // appear as written in the class's Python help text.
    ErrorCodeEnum(m, "ErrorCode",
                  "An enum of error codes that the system may return\n"
                  "\n"
                  "- `None_`: No errors\n"
                  "\n"
                  "// Connection errors\n"
                  "- `Connection_General`\n"
                  "- `Connect_NotConnected`\n"
                  "- `Connect_ServerUnreachable`\n"
                  "- `Connect_RegisterFailed`\n"
                  "- `Connect_DeregisterFailed`\n"
                  "- `Connect_RuntimeVersionTooOld`\n"
                  "- `Connect_HeartbeatNoReply`\n"
                  "- `Connect_ClientVersionTooOld`\n"
                  "\n"
                  "// API usage errors\n"
                  "- `API_General`: The API was used in a way it does not support\n"
                  "- `API_InitNotCalled`: A call needs an initialisation that has not happened\n"
                  "- `API_InitAlreadyCalled`: Initialisation was requested a second time\n"
                  "- `API_InvalidArgument`: An argument is not valid for this call\n"
                  "- `API_NotRegistered`: The data queried belongs to a capability the client has not "
                  "registered\n"
                  "- `API_NullInPointer`: A required input pointer is null\n"
                  "- `API_InvalidEnumValue`: An enum argument holds a value outside its range\n"
                  "- `API_NullOutPointersOnly`: Every output pointer is null, so there is nowhere to write\n"
                  "- `API_OverlappingOutPointers`: Two output pointers refer to overlapping memory\n"
                  "- `API_CompositorNotSwapped`: The compositor has not swapped buffers since the last "
                  "submission\n"
                  "- `API_Timeout`: The operation did not complete in time\n"
                  "\n"
                  "// Data Errors\n"
                  "- `Data_General`\n"
                  "- `Data_RegisteredWrongVersion`\n"
                  "- `Data_UnreadableNotFound`\n"
                  "- `Data_NoUpdate`\n"
                  "- `Data_Uncalibrated`\n"
                  "- `Data_MissingIPCData`\n"
                  "\n"
                  "// Hardware Errors\n"
                  "- `Hardware_General`\n"
                  "- `Hardware_CoreFault`\n"
                  "- `Hardware_CameraFault`\n"
                  "- `Hardware_IMUFault`\n"
                  "- `Hardware_ScreenFault`\n"
                  "- `Hardware_SecurityFault`\n"
                  "- `Hardware_Disconnected`\n"
                  "- `Hardware_WrongFirmwareVersion`\n"
                  "\n"
                  "// Server Response Errors\n"
                  "- `Server_General`\n"
                  "- `Server_HardwareInterfaceInvalid`\n"
                  "- `Server_HeartbeatNotRegistered`\n"
                  "- `Server_DataCreationError`\n"
                  "- `Server_ModuleError_ET`\n"
                  "\n"
                  "// Code and placeholders\n"
                  "- `Code_NotImplementedYet`\n"
                  "- `Code_FunctionDeprecated`\n"
                  "\n"
                  "// Position Tracking\n"
                  "- `Position_NoObjectsInView`\n"
                  "- `Position_NoDlibRegressor`\n"
                  "- `Position_NoCascadeClassifier`\n"
                  "- `Position_NoModel`\n"
                  "- `Position_NoImages`\n"
                  "- `Position_InvalidFile`\n"
                  "- `Position_NoCamParaSet`\n"
                  "- `Position_CantUpdateOptical`\n"
                  "- `Position_ObjectNotTracked`\n"
                  "- `Position_NoCameraFound`\n"
                  "\n"
                  "// Eye Tracking\n"
                  "- `Eye_Left_NoDlibRegressor`\n"
                  "- `Eye_Right_NoDlibRegressor`\n"
                  "- `Eye_CalibrationFailed`\n"
                  "- `Eye_LoadCalibrationFailed`\n"
                  "\n"
                  "// User\n"
                  "- `User_General`\n"
                  "- `User_ErrorLoadingProfile`\n"
                  "\n"
                  "// Compositor\n"
                  "- `Compositor_UnableToCreateDeviceAndContext`: No graphics device and context could be "
                  "created\n"
                  "- `Compositor_UnableToUseTexture`: A submitted texture cannot be used by the compositor\n"
                  "- `Compositor_DeviceMismatch`: A texture belongs to another graphics device than the "
                  "compositor's\n"
                  "- `Compositor_IncompatibleCompositorVersion`: The compositor's version does not work with "
                  "this client\n"
                  "- `Compositor_UnableToFindRuntime`: The runtime could not be found\n"
                  "- `Compositor_DisconnectedFromRuntime`: The connection to the runtime was lost\n"
                  "- `Compositor_ErrorCreatingTexturesOnDevice`: The shared textures could not be created on "
                  "the graphics device\n"
                  "- `Compositor_NoEyeSpecifiedForSubmit`: A submission names no eye\n"
                  "\n"
                  "// Generic\n"
                  "- `UnknownError`: An error of no other kind")
        .member("None_", Zirk_ErrorCode_None)
        .member("Connection_General", Zirk_ErrorCode_Connection_General)
        .member("Connect_NotConnected", Zirk_ErrorCode_Connect_NotConnected)
        .member("Connect_ServerUnreachable", Zirk_ErrorCode_Connect_ServerUnreachable)
        .member("Connect_RegisterFailed", Zirk_ErrorCode_Connect_RegisterFailed)
        .member("Connect_DeregisterFailed", Zirk_ErrorCode_Connect_DeregisterFailed)
        .member("Connect_RuntimeVersionTooOld", Zirk_ErrorCode_Connect_RuntimeVersionTooOld)
        .member("Connect_HeartbeatNoReply", Zirk_ErrorCode_Connect_HeartbeatNoReply)
        .member("Connect_ClientVersionTooOld", Zirk_ErrorCode_Connect_ClientVersionTooOld)
        .member("API_General", Zirk_ErrorCode_API_General)
        .member("API_InitNotCalled", Zirk_ErrorCode_API_InitNotCalled)
        .member("API_InitAlreadyCalled", Zirk_ErrorCode_API_InitAlreadyCalled)
        .member("API_InvalidArgument", Zirk_ErrorCode_API_InvalidArgument)
        .member("API_NotRegistered", Zirk_ErrorCode_API_NotRegistered)
        .member("API_NullInPointer", Zirk_ErrorCode_API_NullInPointer)
        .member("API_InvalidEnumValue", Zirk_ErrorCode_API_InvalidEnumValue)
        .member("API_NullOutPointersOnly", Zirk_ErrorCode_API_NullOutPointersOnly)
        .member("API_OverlappingOutPointers", Zirk_ErrorCode_API_OverlappingOutPointers)
        .member("API_CompositorNotSwapped", Zirk_ErrorCode_API_CompositorNotSwapped)
        .member("API_Timeout", Zirk_ErrorCode_API_Timeout)
        .member("Data_General", Zirk_ErrorCode_Data_General)
        .member("Data_RegisteredWrongVersion", Zirk_ErrorCode_Data_RegisteredWrongVersion)
        .member("Data_UnreadableNotFound", Zirk_ErrorCode_Data_UnreadableNotFound)
        .member("Data_NoUpdate", Zirk_ErrorCode_Data_NoUpdate)
        .member("Data_Uncalibrated", Zirk_ErrorCode_Data_Uncalibrated)
        .member("Data_MissingIPCData", Zirk_ErrorCode_Data_MissingIPCData)
        .member("Hardware_General", Zirk_ErrorCode_Hardware_General)
        .member("Hardware_CoreFault", Zirk_ErrorCode_Hardware_CoreFault)
        .member("Hardware_CameraFault", Zirk_ErrorCode_Hardware_CameraFault)
        .member("Hardware_IMUFault", Zirk_ErrorCode_Hardware_IMUFault)
        .member("Hardware_ScreenFault", Zirk_ErrorCode_Hardware_ScreenFault)
        .member("Hardware_SecurityFault", Zirk_ErrorCode_Hardware_SecurityFault)
        .member("Hardware_Disconnected", Zirk_ErrorCode_Hardware_Disconnected)
        .member("Hardware_WrongFirmwareVersion", Zirk_ErrorCode_Hardware_WrongFirmwareVersion)
        .member("Server_General", Zirk_ErrorCode_Server_General)
        .member("Server_HardwareInterfaceInvalid", Zirk_ErrorCode_Server_HardwareInterfaceInvalid)
        .member("Server_HeartbeatNotRegistered", Zirk_ErrorCode_Server_HeartbeatNotRegistered)
        .member("Server_DataCreationError", Zirk_ErrorCode_Server_DataCreationError)
        .member("Server_ModuleError_ET", Zirk_ErrorCode_Server_ModuleError_ET)
        .member("Code_NotImplementedYet", Zirk_ErrorCode_Code_NotImplementedYet)
        .member("Code_FunctionDeprecated", Zirk_ErrorCode_Code_FunctionDeprecated)
        .member("Position_NoObjectsInView", Zirk_ErrorCode_Position_NoObjectsInView)
        .member("Position_NoDlibRegressor", Zirk_ErrorCode_Position_NoDlibRegressor)
        .member("Position_NoCascadeClassifier", Zirk_ErrorCode_Position_NoCascadeClassifier)
        .member("Position_NoModel", Zirk_ErrorCode_Position_NoModel)
        .member("Position_NoImages", Zirk_ErrorCode_Position_NoImages)
        .member("Position_InvalidFile", Zirk_ErrorCode_Position_InvalidFile)
        .member("Position_NoCamParaSet", Zirk_ErrorCode_Position_NoCamParaSet)
        .member("Position_CantUpdateOptical", Zirk_ErrorCode_Position_CantUpdateOptical)
        .member("Position_ObjectNotTracked", Zirk_ErrorCode_Position_ObjectNotTracked)
        .member("Position_NoCameraFound", Zirk_ErrorCode_Position_NoCameraFound)
        .member("Eye_Left_NoDlibRegressor", Zirk_ErrorCode_Eye_Left_NoDlibRegressor)
        .member("Eye_Right_NoDlibRegressor", Zirk_ErrorCode_Eye_Right_NoDlibRegressor)
        .member("Eye_CalibrationFailed", Zirk_ErrorCode_Eye_CalibrationFailed)
        .member("Eye_LoadCalibrationFailed", Zirk_ErrorCode_Eye_LoadCalibrationFailed)
        .member("User_General", Zirk_ErrorCode_User_General)
        .member("User_ErrorLoadingProfile", Zirk_ErrorCode_User_ErrorLoadingProfile)
        .member("Compositor_UnableToCreateDeviceAndContext", Zirk_ErrorCode_Compositor_UnableToCreateDeviceAndContext)
        .member("Compositor_UnableToUseTexture", Zirk_ErrorCode_Compositor_UnableToUseTexture)
        .member("Compositor_DeviceMismatch", Zirk_ErrorCode_Compositor_DeviceMismatch)
        .member("Compositor_IncompatibleCompositorVersion", Zirk_ErrorCode_Compositor_IncompatibleCompositorVersion)
        .member("Compositor_UnableToFindRuntime", Zirk_ErrorCode_Compositor_UnableToFindRuntime)
        .member("Compositor_DisconnectedFromRuntime", Zirk_ErrorCode_Compositor_DisconnectedFromRuntime)
        .member("Compositor_ErrorCreatingTexturesOnDevice", Zirk_ErrorCode_Compositor_ErrorCreatingTexturesOnDevice)
        .member("Compositor_NoEyeSpecifiedForSubmit", Zirk_ErrorCode_Compositor_NoEyeSpecifiedForSubmit)
        .member("UnknownError", Zirk_ErrorCode_UnknownError);
}

// The class defines only `__eq__`, `__ne__` and `__hash__`. On Python 3, comparing two layer types
// with `<` raises `TypeError`, so any ordering of layers has to go through `int()`.
void bindCompositorLayerType(py::module_& m) {
    // The docstring gives the compositing order, but nothing in the class enforces it. The member
    // values alone carry any order a caller derives.
    CompositorLayerTypeEnum(m, "CompositorLayerType",
                            "Compositor layer type, which defines the order that clients are composited)\n"
                            "- `Base`: The first and main application layer\n"
                            "- `Overlay`: A layer drawn over the base layer\n"
                            "- `Diagnostic`: A layer drawn over `Overlay`")
        .member("Base", Zirk_CompositorLayerType_Base)
        .member("Overlay", Zirk_CompositorLayerType_Overlay)
        .member("Diagnostic", Zirk_CompositorLayerType_Diagnostic);
}

// A function taking `const LogLevelEnum::Value&` refuses a plain integer or `None` with
// `TypeError`. A caller holding a number must first build `LogLevel(n)`, which accepts any 32-bit
// value, named or not.
void bindLogLevel(py::module_& m) {
    // `int(LogLevel.Error)` returns the native value through `__int__`. Code that sorts or filters
    // by severity has to use this, because the objects themselves have no ordering.
    LogLevelEnum(m, "LogLevel", "Severity level of log messages")
        .member("Debug", Zirk_LogLevel_Debug)
        .member("Warning", Zirk_LogLevel_Warning)
        .member("Error", Zirk_LogLevel_Error);
}

void bindEye(py::module_& m) {
    EyeEnum(m, "Eye",
            "Enum to identify which eye is being used\n"
            "- `Neither`: Neither eye\n"
            "- `Left`: The left eye only\n"
            "- `Right`: The right eye only\n"
            "- `Both`: Both eyes")
        .member("Neither", Zirk_Eye_Neither)
        .member("Left", Zirk_Eye_Left)
        .member("Right", Zirk_Eye_Right)
        .member("Both", Zirk_Eye_Both);
}

// Pickling a member, as in `pickle.loads(pickle.dumps(GraphicsAPI.Metal))`, yields a new object
// that equals `Metal` but is not the member. Calling `__setstate__` on the member itself raises
// `ValueError`, so a shared member's value cannot be overwritten.
void bindGraphicsAPI(py::module_& m) {
    // The docstring's support note is text only. Every listed API is registered as a member
    // regardless of platform, and passing one where it is not supported is left to the functions
    // that take it.
    GraphicsAPIEnum(m, "GraphicsAPI",
                    "enum for type of Graphics API\n"
                    "Type of Graphics API\n"
                    "Only DirectX is supported at present.\n"
                    "- `DirectX`: DirectX (Windows only)\n"
                    "- `OpenGL`: OpenGL (all platforms, in beta)\n"
                    "- `Metal`: Metal (Mac only)")
        .member("DirectX", Zirk_GraphicsAPI_DirectX)
        .member("OpenGL", Zirk_GraphicsAPI_OpenGL)
        .member("Metal", Zirk_GraphicsAPI_Metal);
}

// `__hash__` and `__eq__` both use `val`, so a dict keyed by `AlphaMode.One` finds an entry
// through any other `AlphaMode` object holding the same value. This includes a view of a record
// field returned by `at()`.
void bindAlphaMode(py::module_& m) {
    // An `Auto` read from a record is a view onto the record's field. It is not the `Auto` member,
    // even when it compares equal to it.
    AlphaModeEnum(m, "AlphaMode",
                  "Enum to help interpret the alpha of texture\n"
                  "Determines how the alpha of a compositor client texture is interpreted.\n"
                  "- `Auto`: Base layers use `One`, overlay layers use `Sample`\n"
                  "- `One`: Alpha is always one (fully opaque)\n"
                  "- `Sample`: Alpha is sampled from the alpha channel of the buffer")
        .member("Auto", Zirk_AlphaMode_Auto)
        .member("One", Zirk_AlphaMode_One)
        .member("Sample", Zirk_AlphaMode_Sample);
}

// This is a second flag set with its own `Tag`, so its C++ value type differs from
// `ClientCapabilities`. Mixing the two in `+`, `-`, `in` or `==` raises `TypeError`, because an
// operand of the other enum does not convert.
void bindResearchCapabilities(py::module_& m) {
    // As with `ClientCapabilities`, `capabilityOperators()` must follow the members, because the
    // chain returns the same `Enum` and the operators are added to the class already holding them.
    ResearchCapabilitiesEnum(m, "ResearchCapabilities", "Research-API-specific capabilities")
        .member("None_", Zirk_ResearchCapabilities_None)
        .member("EyeImage", Zirk_ResearchCapabilities_EyeImage)
        .member("PositionImage", Zirk_ResearchCapabilities_PositionImage)
        .capabilityOperators("Returns `True` iff `cap2 in cap1`");
}

void bindImageType(py::module_& m) {
    // The second and third docstring lines describe `StereoEye` and `Position` in the order the
    // members are registered below, without naming them.
    ImageTypeEnum(m, "ImageType",
                  "Indicates the source of an image\n"
                  "The image comes from an eye camera, with the left and right eyes stitched into one image\n"
                  "The image comes from a position-tracking camera")
        .member("StereoEye", Zirk_ImageType_StereoEye)
        .member("Position", Zirk_ImageType_Position);
}

}  // namespace ZirkPython
