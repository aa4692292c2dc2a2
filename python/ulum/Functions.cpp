// The module functions: one per exported function of the C interface, each called exactly once. Out-objects
// are taken by reference and their native values receive the results. Arguments carry no names, which makes
// every keyword argument unmatched; None is refused for every class and enum parameter because they are
// taken by reference.
//
// A function whose C call can wait (a service exchange, the eye-frame event, a sleep, or a console line
// that a full pipe holds up) runs it without the interpreter lock, on copies of its arguments
// (ReleasedCalls.h). The reads of the headset's shared memory keep the lock: they are the calls made every
// frame, and releasing the lock costs more than they do.
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Bindings.h"
#include "ClassSupport.h"
#include "Enum.h"
#include "KeepAlive.h"
#include "ReleasedCalls.h"
#include "TextArgs.h"
#include "ValueClasses.h"
#include "api/ZirkApi.h"
#include "platform/Forks.h"

namespace py = pybind11;

namespace ZirkPython {
namespace {

using Headset = Obj<Zirk_Headset*>;
using ResearchHeadset = Obj<Zirk_ResearchHeadset*>;
using Compositor = Obj<Zirk_Compositor*>;
using Matrix = Obj<Zirk_Matrix44>;
using Result = ErrorCodeEnum::Value;

// At most `size` bytes, up to the first zero byte: the C record's fields need not be terminated.
std::string fieldText(const char* field, size_t size) {
    // memchr looks at no more than size bytes, so a field filled to its very end without a zero
    // byte is never read past. For a 16-byte field holding "ABC" and then zeros the text has 3
    // bytes; if all 16 bytes are non-zero, all 16 are kept.
    const void* end = std::memchr(field, 0, size);
    // The pointer difference is the count of bytes before the first zero; with no zero found, the
    // whole field is taken.
    return std::string(field, end ? static_cast<const char*>(end) - field : size);
}

// Returns the C code unchanged, so Python sees a failure as the Result while the three text fields
// are still assigned. On failure they hold whatever the record held, which the zeroing below makes
// empty text unless C wrote part of it.
Result fillHardwareInfo(Headset& headset, Python_HeadsetHardwareInfo& info) {
    // The handle is read out of the Python object here, while the interpreter lock is held,
    // because the lambda below runs without the lock and must not touch Python objects.
    Zirk_Headset* const handle = headset.val;
    Zirk_HeadsetHardwareInfo record;
    // The record is zeroed before the call, so a field C leaves untouched converts to empty text
    // rather than to leftover stack bytes.
    std::memset(&record, 0, sizeof record);
    // The lambda captures only the local handle and the local record by reference. Both live in
    // this frame until callReleased returns, so nothing Python-owned is read or written while the
    // lock is released.
    const Zirk_ErrorCode code = callReleased([&] { return zirk_Headset_getHardwareInfo(handle, &record); });
    info.serialNumber = fieldText(record.serialNumber, sizeof record.serialNumber);
    info.manufacturer = fieldText(record.manufacturer, sizeof record.manufacturer);
    info.modelName = fieldText(record.modelName, sizeof record.modelName);
    return Result{code};
}

// A named member of Eye must keep its value, so it is never handed to the C interface as an out-object. The
// refusal is logged, as the library logs its own: the code alone reads as a bad handle.
Result checkEyes(const char* name, Zirk_ErrorCode (*function)(Zirk_Headset*, Zirk_Eye*), Headset& headset,
                 EyeEnum::Value& eye) {
    // Casting with the reference policy gives back the Python object that wraps this very eye
    // rather than a new one. isMember can then test whether it is one of Eye's named members,
    // which C would otherwise overwrite in place.
    if (EyeEnum::isMember(py::cast(&eye, py::return_value_policy::reference))) {
        // The message joins the calling function's name with the member's text, so the log says
        // which call refused which member.
        const std::string text = std::string(name) + ": outEye is ulum." + EyeEnum::textOf(eye.val) +
                                 ", a member of Eye and so a constant that cannot receive the eyes; pass an "
                                 "object of your own, such as ulum.Eye(0)";
        // The pointer stays valid through the released call, because text lives in this frame
        // until the function returns.
        const char* const utf8Text = text.c_str();
        const Zirk_LogLevel level = Zirk_LogLevel_Error;  // written as a warning, as the library's refusals
        released(&zirk_logText, level, utf8Text);
        // C is never called on this path, so the member keeps its value and the caller gets the
        // same code a bad argument would give.
        return Result{Zirk_ErrorCode_API_InvalidArgument};
    }
    // This call is made with the interpreter lock held and writes straight into the Python
    // object's value. That works only because the check above has ruled out named members.
    return Result{function(headset.val, &eye.val)};
}

// Held around every headset destruction, and around each image request together with the copy of its
// image: the headset's image memory is freed by the one and rewritten by a later request of the same type,
// so neither may run between a request and its copy. Never waited for with the interpreter lock held.
std::mutex& imageMemoryMutex() {
    // The mutex is made on the first call, and a function-local static makes that first
    // construction thread-safe. It is never deleted, so no destructor runs for it at exit, and a
    // late caller still finds a live mutex.
    static auto* const mutex = new std::mutex;
    return *mutex;
}

// A child of fork has none of the parent's headsets to guard, and the parent's threads may have held the
// lock across the fork. Made while the module loads, so that no fork finds it half made.
const bool imageMemoryTakesPartInForks =
    (imageMemoryMutex(), win32::detail::renewInEveryChild(win32::detail::ForkOrder::ModuleImageMemory,
                                                          [] { win32::detail::renewInChild(imageMemoryMutex()); }));

// Destruction waits for any getImage copy in progress to finish, and a request can't start until
// destruction is done. So no copy ever reads image memory that destruction has freed.
Result destroyHeadset(Headset& headset) {
    // The handle is copied before the lock is released; the Python object is not read inside the
    // lambda.
    Zirk_Headset* const handle = headset.val;
    return Result{callReleased([&] {
        // The mutex is taken inside the released lambda, so a thread waiting here has already
        // given up the interpreter lock, as the guard's rule requires.
        std::lock_guard<std::mutex> lock(imageMemoryMutex());
        return zirk_Headset_destroy(handle);
    })};
}

// The C interface points the image's buffer into the headset's own memory, valid only until the next
// request of that type or the headset's destruction; Python code could keep a view of it for longer. So
// the module copies the image into memory of its own at once, and the buffer points at that copy, which a
// capsule owns and guards: the buffer, its copies, their capsules and views keep it alive, and every
// request gives a new copy, so a later request never changes an earlier result.
Result getImage(ResearchHeadset& research, const ImageTypeEnum::Value& type, Zirk_BitmapImage& image) {
    // Both arguments are read into locals while the lock is held, because the lambda below reads
    // only locals.
    Zirk_ResearchHeadset* const handle = research.val;
    const Zirk_ImageType imageType = type.val;
    // The C call writes into the staged record instead of the Python object. The Python object is
    // changed only afterwards, through writeBack or the assignment below, once the lock is held
    // again.
    Staged<Zirk_BitmapImage> staged(image);
    std::unique_ptr<unsigned char[]> copy;
    // The request and the copy run under one hold of the mutex, so no other request of the same
    // type and no destruction can rewrite or free the headset's memory between them.
    const Zirk_ErrorCode code = callReleased([&] {
        std::lock_guard<std::mutex> lock(imageMemoryMutex());
        const Zirk_ErrorCode result = zirk_ResearchHeadset_getImage(handle, imageType, staged.local());
        const Zirk_Buffer& given = staged.local()->image;
        // A copy is made on success, and also on failure if C changed the record anyway, but only
        // when it left a data pointer. A null pointer gives no copy, and the record is handed back
        // as it is.
        if ((result == Zirk_ErrorCode_None || staged.changed()) && given.data != nullptr) {
            // A zero length still allocates one byte, so copy is non-null and marks that there is
            // a buffer. For a length of 307200 the copy takes 307200 bytes; for a length of 0 it
            // allocates 1 byte and memcpy copies none.
            copy.reset(new unsigned char[given.length != 0 ? given.length : 1]);
            std::memcpy(copy.get(), given.data, given.length);
        }
        return result;
    });
    // With no copy there is no buffer to own, so the record goes back to the caller exactly as C
    // wrote it, and no capsule is made.
    if (!copy) {
        staged.writeBack();
        return Result{code};
    }
    // The record is taken from the staged copy, so its fields other than the data pointer are
    // those C wrote; only the pointer is then redirected.
    Zirk_BitmapImage result = *staged.local();
    // The capsule takes ownership of the copy, so the unique_ptr is empty from here on. The length
    // is recorded with it.
    const py::object owner = GuardedCapsules::owning(std::move(copy), result.image.length);
    // The data pointer now names the capsule's memory, never the headset's, so a later request or
    // the headset's destruction leaves this image's bytes as they are.
    result.image.data = PyCapsule_GetPointer(owner.ptr(), nullptr);
    // The whole record is assigned before the registration below, so the field whose address is
    // registered already holds the capsule's pointer.
    image = result;
    // The capsule is recorded as the source of this data field, keyed by the field's address,
    // together with the pointer and the length it covers. Through this the buffer can keep the
    // capsule alive.
    KeptSources::set(&image.image.data, KeptSource{owner.ptr(), result.image.data, result.image.length, false});
    return Result{code};
}

// A submission's records, copied with the interpreter lock held for a call without it: the layer record, and
// for each eye the texture record its head begins, which the copy's head then names. So the call reads no
// Python object, and the objects those records point into are held until it returns.
class StagedSubmission {
public:
    // The submit record is copied whole. sourcesIn then scans the original's bytes for pointers
    // into module objects and holds those objects in sources_. Finally each eye's texInfo in the
    // copy is redirected into this object's own texture copies.
    explicit StagedSubmission(const Zirk_CompositorLayerSubmitInfo& info)
        : info_(info), sources_(KeptSources::sourcesIn(&info, sizeof info)) {
        stageEye(info_.left, left_);
        stageEye(info_.right, right_);
    }
    // Copying is deleted because info_'s texInfo pointers point at left_ and right_ in this very
    // object; a copy would still point into the original.
    StagedSubmission(const StagedSubmission&) = delete;
    StagedSubmission& operator=(const StagedSubmission&) = delete;

    // The pointer is valid only while this object lives; submit keeps it alive until the released
    // call has returned.
    const Zirk_CompositorLayerSubmitInfo* get() const { return &info_; }

private:
    // One slot for each kind of texture; stageEye writes only the slot that matches the head's
    // graphicsAPI, and the others stay value-initialised.
    struct TextureCopy {
        Zirk_DX11Texture dx11;
        Zirk_GLTexture gl;
        Zirk_MetalTexture metal;
    };

    // The head is the first member, parent, of the full texture record, so it is read back as that
    // record and copied whole. The objects its pointers reach are added to sources_, and the
    // copy's parent is returned, giving C the same layout it would have seen in the original.
    template <typename Texture>
    Zirk_CompositorTexture* copyOf(const Zirk_CompositorTexture* head, Texture& copy) {
        const auto* texture = reinterpret_cast<const Texture*>(head);
        copy = *texture;
        sources_.add(KeptSources::sourcesIn(texture, sizeof(Texture)));
        return &copy.parent;
    }

    // The head was checked with submittableTexture: it begins a live record of the kind it names.
    void stageEye(Zirk_CompositorLayerEyeSubmitInfo& eye, TextureCopy& copy) {
        // A null texInfo is left null in the copy and passed to C as it is; only non-null heads
        // are copied.
        const Zirk_CompositorTexture* head = eye.texInfo;
        if (head == nullptr) return;
        switch (head->graphicsAPI) {
            case Zirk_GraphicsAPI_DirectX: eye.texInfo = copyOf(head, copy.dx11); break;
            case Zirk_GraphicsAPI_OpenGL: eye.texInfo = copyOf(head, copy.gl); break;
            case Zirk_GraphicsAPI_Metal: eye.texInfo = copyOf(head, copy.metal); break;
            // The kinds checked by submittableTexture are these three, so this throw is reached
            // only if a head outside them gets here.
            default: throw std::logic_error("a submitted texture of an unknown kind");
        }
    }

    // This is the record handed to C. Its texInfo fields are changed from the caller's, and
    // everything else matches the original.
    Zirk_CompositorLayerSubmitInfo info_;
    TextureCopy left_{};
    TextureCopy right_{};
    // Holds the Python objects that the copied records point into, until this object is destroyed.
    CallReferences sources_;
};

// The object holds one record, so a count above 1 would have C read past it. Count 0 goes to C, which
// refuses it itself.
Result submit(Compositor& compositor, const Zirk_CompositorLayerSubmitInfo& info, size_t layerCount) {
    // layerCount arrives as size_t, so this test and the value sent to C use the same unsigned
    // number; 0 and 1 pass.
    if (layerCount > 1) {
        throw py::value_error("Compositor_submit: layerCount " + std::to_string(layerCount) +
                              " exceeds the one record a CompositorLayerSubmitInfo holds");
    }
    // eyes[i] and infos[i] index the same eye, left at 0 and right at 1, so each message names the
    // eye that failed.
    const char* const eyes[] = {"left", "right"};
    const Zirk_CompositorLayerEyeSubmitInfo* const infos[] = {&info.left, &info.right};
    for (int i = 0; i < 2; ++i) {
        // Every eye is checked before anything is staged, so stageEye's switch sees only a null
        // head or one of the three known kinds.
        if (!submittableTexture(infos[i]->texInfo)) {
            throw py::value_error(std::string("Compositor_submit: the ") + eyes[i] +
                                  " eye's texInfo is not a DX11Texture, GLTexture or MetalTexture object of the "
                                  "kind its graphicsAPI names");
        }
        // An empty string means the texture's pointer field has no fault. Otherwise the text is
        // appended after "the left eye's " or "the right eye's " to make the error.
        const std::string fault = modulePointerFault(infos[i]->texInfo);
        if (!fault.empty()) {
            throw py::value_error(std::string("Compositor_submit: the ") + eyes[i] + " eye's " + fault);
        }
    }
    Zirk_Compositor* const handle = compositor.val;
    // Staging happens with the lock held and after all the checks. The staged object is destroyed
    // after callReleased returns, so everything it holds stays alive through the C call.
    const StagedSubmission staged(info);
    // Only the local handle and the staged copy are captured, and layerCount goes to C unchanged,
    // so C itself answers a count of 0.
    return Result{callReleased([&] { return zirk_Compositor_submit(handle, staged.get(), layerCount); })};
}

}  // namespace

// Each definition returns a Result. Calls that can wait go through released or callReleased, which
// drop the interpreter lock, while the rest call C directly with the lock held and write into the
// Python objects' values. An out-object passed to a released call is wrapped in Staged first, so C
// writes a local copy rather than the Python object.
void bindFunctions(py::module_& m) {
    m.def(
        "logText",
        [](const LogLevelEnum::Value& level, const OptionalText& text) {
            // The pointer comes from the argument object, which lives until this lambda returns,
            // so it stays valid through the released call.
            const char* const utf8Text = text.c_str();
            return released(&zirk_logText, level.val, utf8Text);
        },
        "Writes some text to the ZIRK log something to the ZIRK log\n\n"
        "\\param level The level of importance of the text\n"
        "\\param utf8Text The zero-terminated UTF-8 text to write\n"
        "\\return None_ when the text was handed to the log");
    m.def(
        "createHeadset",
        [](const ClientCapabilitiesEnum::Value& capabilities, Headset& headset) {
            // The C call receives the staged copy of the handle slot, so the new handle is written
            // there and not into the Python object while the lock is dropped.
            Staged<Zirk_Headset*> out(headset.val);
            return released(&zirk_createHeadset, capabilities.val, out);
        },
        "Creates and returns an Zirk_Headset object, which is the entry point to the entire API\n\n"
        "Destroy the headset with Headset_destroy when it is no longer needed.\n"
        "\\param capabilities The capabilities the client needs; combine several with a bitwise or\n"
        "\\param outHeadset Receives the new headset on success\n"
        "\\return None_ on success\n"
        "\\see Headset_destroy");
    // destroyHeadset takes the image-memory mutex, so a destruction never overlaps a getImage
    // copy.
    m.def(
        "Headset_destroy", &destroyHeadset,
        "Frees resources used by a headset object, including memory and sockets\n\n"
        "After the call neither the headset nor any research headset taken from it may be used.\n"
        "\\param headset The headset to destroy\n"
        "\\see createHeadset");
    m.def(
        "Headset_isHardwareConnected",
        [](Headset& headset, Obj<bool>& out) { return Result{zirk_Headset_isHardwareConnected(headset.val, &out.val)}; },
        "Writes out whether an HMD is know to be connected or not\n\n"
        "\\param headset The headset\n"
        "\\param outHardwareConnected Receives whether the hardware is connected");
    m.def(
        "Headset_isHardwareReady",
        [](Headset& headset, Obj<bool>& out) { return Result{zirk_Headset_isHardwareReady(headset.val, &out.val)}; },
        "Writes out whether the hardware for the requested capabilities has started\n\n"
        "\\return None_ when the answer was written");
    m.def(
        "Headset_checkSoftwareVersions",
        [](Headset& headset) { return released(&zirk_Headset_checkSoftwareVersions, headset.val); },
        "Checks whether the client can run against the installed version of the ZIRK SDK\n\n"
        "\\param headset The headset\n"
        "\\return None_ for a compatible runtime, Connect_RuntimeVersionTooOld for an incompatible one, otherwise "
        "the reason why compatibility cannot be told");
    m.def(
        "Headset_getSoftwareVersions",
        [](Headset& headset, Zirk_Versions& out) {
            // The versions record is staged because the call is released, and C writes to the
            // staged copy.
            Staged<Zirk_Versions> versions(out);
            return released(&zirk_Headset_getSoftwareVersions, headset.val, versions);
        },
        "Writes out information about the current software versions\n\n"
        "Rather than comparing versions, check compatibility with Headset_checkSoftwareVersions.\n"
        "\\param outSoftwareVersions Receives the versions\n"
        "\\see Headset_checkSoftwareVersions");
    // fillHardwareInfo is bound as it is, so Python passes the headset and the info object in that
    // order.
    m.def("Headset_getHardwareInfo", &fillHardwareInfo,
          "Writes out information about the hardware information\n\n"
          "The information is the serial number, manufacturer and model name of the headset.\n"
          "\\param outHardwareInfo Receives the information");
    m.def(
        "Headset_waitForNextEyeFrame",
        [](Headset& headset) { return released(&zirk_Headset_waitForNextEyeFrame, headset.val); },
        "Waits for next camera frame and associated eye tracking info becomes available\n\n"
        "The call blocks until a new eye-camera frame is there, so that an eye-tracking loop can follow the "
        "camera's loop.\n"
        "\\param headset The headset");
    m.def(
        "Headset_getGazeVectors",
        [](Headset& headset, Zirk_GazeVector& left, Zirk_GazeVector& right) {
            // Both records are written in place with the lock held, through the addresses of the
            // Python-held values.
            return Result{zirk_Headset_getGazeVectors(headset.val, &left, &right)};
        },
        "Writes out each eye's current gaze vector\n\n"
        "Either output may be null, but not both.\n"
        "\\param outLeft Receives the left eye's gaze vector\n"
        "\\param outRight Receives the right eye's gaze vector");
    m.def(
        "Headset_getGazeVectors2D",
        [](Headset& headset, Zirk_Vec2& left, Zirk_Vec2& right) {
            return Result{zirk_Headset_getGazeVectors2D(headset.val, &left, &right)};
        },
        "Writes out the user's 2D gaze position on the screens seen through the HMD's lenses\n\n"
        "Each point lies in [-1, 1] on both axes of its eye's virtual screen: the centre is (0, 0), the bottom "
        "left (-1, -1) and the top right (1, 1).\n"
        "\\param outLeft Receives the left eye's point\n"
        "\\param outRight Receives the right eye's point");
    m.def(
        "Headset_getGazeConvergence",
        [](Headset& headset, Zirk_GazeConvergenceData& out) {
            return Result{zirk_Headset_getGazeConvergence(headset.val, &out)};
        },
        "Writes out eye convergence data\n\n"
        "\\param outGazeConvergence Receives the convergence data");
    m.def(
        "Headset_checkEyesClosed",
        [](Headset& headset, EyeEnum::Value& eye) {
            // The name passed here appears in the log line when a named Eye member is refused.
            return checkEyes("Headset_checkEyesClosed", &zirk_Headset_checkEyesClosed, headset, eye);
        },
        "Writes out which eyes are closed\n\n"
        "\\param outEye Receives the closed eyes");
    m.def(
        "Headset_checkEyesTracked",
        [](Headset& headset, EyeEnum::Value& eye) {
            return checkEyes("Headset_checkEyesTracked", &zirk_Headset_checkEyesTracked, headset, eye);
        },
        "Writes out which eyes are being tracked\n\n"
        "\\param outEye Receives the tracked eyes");
    m.def(
        "Headset_isEyeTrackingEnabled",
        [](Headset& headset, Obj<bool>& out) { return Result{zirk_Headset_isEyeTrackingEnabled(headset.val, &out.val)}; },
        "Writes out whether the eye tracking hardware has started\n\n"
        "\\param outEyeTrackingEnabled Receives the answer");
    m.def(
        "Headset_isEyeTrackingCalibrated",
        [](Headset& headset, Obj<bool>& out) {
            return Result{zirk_Headset_isEyeTrackingCalibrated(headset.val, &out.val)};
        },
        "Writes out whether eye tracking has been calibrated\n\n"
        "\\param outEyeTrackingCalibrated Receives the answer");
    m.def(
        "Headset_isEyeTrackingCalibrating",
        [](Headset& headset, Obj<bool>& out) {
            // The flag is staged because the call is released; C writes the staged copy of
            // out.val.
            Staged<bool> calibrating(out.val);
            return released(&zirk_Headset_isEyeTrackingCalibrating, headset.val, calibrating);
        },
        "Writes out whether eye tracking is in the process of performing a calibration\n\n"
        "\\param outEyeTrackingCalibrating Receives the answer");
    m.def(
        "Headset_isEyeTrackingReady",
        [](Headset& headset, Obj<bool>& out) { return Result{zirk_Headset_isEyeTrackingReady(headset.val, &out.val)}; },
        "Writes out whether eye tracking is actively tracking an eye - or eyes\n\n"
        "\\param outEyeTrackingReady Receives the answer");
    m.def(
        "Headset_isMotionReady",
        [](Headset& headset, Obj<bool>& out) { return Result{zirk_Headset_isMotionReady(headset.val, &out.val)}; },
        "Writes out whether motion tracking hardware has started\n\n"
        "\\return None_ when the answer was written");
    m.def(
        "Headset_tareOrientationSensor",
        [](Headset& headset) { return released(&zirk_Headset_tareOrientationSensor, headset.val); },
        "Tares the orientation of the headset\n\n"
        "\\param headset The headset");
    m.def(
        "Headset_isPositionReady",
        [](Headset& headset, Obj<bool>& out) { return Result{zirk_Headset_isPositionReady(headset.val, &out.val)}; },
        "Writes out whether position tracking hardware has started and returns whether it was successful\n\n"
        "\\param outPositionReady Receives the answer");
    m.def(
        "Headset_tarePositionSensors",
        [](Headset& headset) { return released(&zirk_Headset_tarePositionSensors, headset.val); },
        "Tares the position of the headset\n\n"
        "\\return None_ when the position was tared");
    m.def(
        "Headset_getLatestPose",
        [](Headset& headset, Zirk_Pose& out) { return Result{zirk_Headset_getLatestPose(headset.val, &out)}; },
        "Writes out the pose of the head-mounted display\n\n"
        "\\param outPose Receives the pose");
    m.def(
        "Headset_getProjectionMatricesLH",
        [](Headset& headset, float zNear, float zFar, Matrix& left, Matrix& right) {
            Staged<Zirk_Matrix44> leftOut(left.val);
            // rightOut is built with leftOut as well, which ties the two stagings together. Every
            // two-output released call in this function uses the same pairing.
            Staged<Zirk_Matrix44> rightOut(right.val, leftOut);
            // zNear and zFar are passed by value, so nothing Python-owned is read during the call.
            return released(&zirk_Headset_getProjectionMatricesLH, headset.val, zNear, zFar, leftOut, rightOut);
        },
        "Writes out the values of passed-in left-handed 4x4 projection matrices\n\n"
        "The matrices are for a left-handed coordinate system. Either output may be null, but not both.\n"
        "\\param zNear The near plane, between 0 and the far plane\n"
        "\\param zFar The far plane, beyond the near plane\n"
        "\\param outLeft Receives the left eye's matrix\n"
        "\\param outRight Receives the right eye's matrix");
    m.def(
        "Headset_getProjectionMatricesRH",
        [](Headset& headset, float zNear, float zFar, Matrix& left, Matrix& right) {
            Staged<Zirk_Matrix44> leftOut(left.val);
            Staged<Zirk_Matrix44> rightOut(right.val, leftOut);
            return released(&zirk_Headset_getProjectionMatricesRH, headset.val, zNear, zFar, leftOut, rightOut);
        },
        "Writes out the values of passed-in right-handed 4x4 projection matrices\n\n"
        "The matrices are for a right-handed coordinate system. Either output may be null, but not both.\n"
        "\\param zNear The near plane, between 0 and the far plane\n"
        "\\param zFar The far plane, beyond the near plane\n"
        "\\param outLeft Receives the left eye's matrix\n"
        "\\param outRight Receives the right eye's matrix");
    m.def(
        "Headset_getRawProjectionValues",
        [](Headset& headset, Zirk_ProjectionParams& left, Zirk_ProjectionParams& right) {
            // The projection records are staged the same way as the matrices, with the right
            // staging tied to the left.
            Staged<Zirk_ProjectionParams> leftOut(left);
            Staged<Zirk_ProjectionParams> rightOut(right, leftOut);
            return released(&zirk_Headset_getRawProjectionValues, headset.val, leftOut, rightOut);
        },
        "Writes out values for the view frustum of the specified eye at 1 unit away.\n\n"
        "Multiply the values by the near plane to get the frustum's edges there. Either output may be null, but "
        "not both.\n"
        "\\param outLeft Receives the left eye's values\n"
        "\\param outRight Receives the right eye's values");
    m.def(
        "Headset_getEyeToHeadMatrices",
        [](Headset& headset, Matrix& left, Matrix& right) {
            Staged<Zirk_Matrix44> leftOut(left.val);
            Staged<Zirk_Matrix44> rightOut(right.val, leftOut);
            return released(&zirk_Headset_getEyeToHeadMatrices, headset.val, leftOut, rightOut);
        },
        "Writes out the matrices to convert from eye- to head-space coordinates\n\n"
        "The matrices are translations by plus or minus half the interocular distance.\n"
        "\\param outLeft Receives the left eye's matrix\n"
        "\\param outRight Receives the right eye's matrix");
    m.def(
        "Headset_getIOD",
        [](Headset& headset, Obj<float>& out) {
            // The distance is staged; C writes the staged float and not out.val itself.
            Staged<float> iod(out.val);
            return released(&zirk_Headset_getIOD, headset.val, iod);
        },
        "Interocular distance, returned in meters\n\n"
        "An estimate of the distance between the centres of the eyeballs; half of it separates the two cameras "
        "for stereo rendering. Read it every frame: the runtime may change it.\n"
        "\\param outIOD Receives the distance");
    m.def(
        "Headset_ensureEyeTrackingCalibration",
        [](Headset& headset) { return released(&zirk_Headset_ensureEyeTrackingCalibration, headset.val); },
        "Starts calibration if not already calibrated.\n\n"
        "Does nothing when a calibration exists or one is running. Call it before using the gaze, then poll "
        "Headset_isEyeTrackingCalibrating until it is false.\n"
        "\\see Headset_isEyeTrackingCalibrating");
    m.def(
        "Headset_startEyeTrackingCalibration",
        [](Headset& headset, bool restartIfRunning) {
            // restartIfRunning is converted from the Python argument before the lock is released
            // and passed by value.
            return released(&zirk_Headset_startEyeTrackingCalibration, headset.val, restartIfRunning);
        },
        "Starts calibration if not already calibrated.\n\n"
        "\\param restartIfRunning Restart a calibration that is running\n"
        "\\see Headset_isEyeTrackingCalibrating");
    m.def(
        "Headset_stopEyeTrackingCalibration",
        [](Headset& headset) { return released(&zirk_Headset_stopEyeTrackingCalibration, headset.val); },
        "Stops eye tracking calibration if it's running, does nothing if it's not running.");
    m.def(
        "Headset_createCompositor",
        [](Headset& headset, Compositor& compositor) {
            // The compositor handle slot is staged, so C writes the new handle into the staged
            // copy during the released call.
            Staged<Zirk_Compositor*> out(compositor.val);
            return released(&zirk_Headset_createCompositor, headset.val, out);
        },
        "Returns a compositor interface from the given headset\n\n"
        "Each call creates a new compositor object, to be destroyed with Compositor_destroy; it may outlive the "
        "headset.\n"
        "\\param headset The headset\n"
        "\\param outCompositor Receives the new compositor on success; on failure it keeps its value\n"
        "\\return None_ on success\n"
        "\\see Compositor_destroy");
    m.def(
        "Compositor_destroy",
        [](Compositor& compositor) { return released(&zirk_Compositor_destroy, compositor.val); },
        "Frees resources used by the compositor object, including memory and sockets\n\n"
        "After the call the compositor is no longer to be used; the object keeps its value.\n"
        "\\param compositor The compositor to destroy\n"
        "\\see Headset_createCompositor");
    m.def(
        "Compositor_createLayer",
        [](Compositor& compositor, Zirk_CompositorLayerCreateInfo& info, Zirk_CompositorLayer& layer) {
            // The input record is staged as well, so C reads a copy and not the Python object
            // while the lock is dropped.
            Staged<Zirk_CompositorLayerCreateInfo> in(info);
            Staged<Zirk_CompositorLayer> out(layer);
            return released(&zirk_Compositor_createLayer, compositor.val, in, out);
        },
        "Create a layer for this client.\n\n"
        "A layer needs a live connection: wait for Compositor_isReady first. It survives a reconnection, is "
        "created once, and cannot be deleted except by destroying the compositor.\n"
        "\\param layerInfo The settings of the layer\n"
        "\\param outLayer Receives the layer\n"
        "\\see Compositor_isReady");
    // submit checks the count and each eye's texture before it stages anything and releases the
    // lock.
    m.def("Compositor_submit", &submit,
          "Submit a frame to the compositor\n\n"
          "The records are an array of layerCount entries, one per layer. The object holds one record, so the "
          "count is 0 or 1; a larger count raises ValueError, as does an eye whose texInfo is not a texture "
          "object of the kind its graphicsAPI names, or whose texture's pointer field points into a ulum object "
          "rather than at a graphics object.\n"
          "\\param submitInfo The layer's pose and each eye's texture\n"
          "\\param layerCount The number of records\n"
          "\\return None_ when the frame was submitted");
    m.def(
        "Compositor_waitForRenderPose",
        [](Compositor& compositor, Zirk_Pose& out) {
            // The pose is staged because the call waits for the compositor's next render pose with
            // the lock released.
            Staged<Zirk_Pose> pose(out);
            return released(&zirk_Compositor_waitForRenderPose, compositor.val, pose);
        },
        "Wait for the most recent pose for rendering purposes.\n\n"
        "The call is the client's only frame limiter: render right after it returns, with the pose it gives.\n"
        "    while running:\n"
        "        update()\n"
        "        Compositor_waitForRenderPose(compositor, pose)\n"
        "        draw(pose)\n"
        "\\param outPose Receives the pose");
    m.def(
        "Compositor_getLastRenderPose",
        [](Compositor& compositor, Zirk_Pose& out) {
            // The cached pose is written straight into out, with the lock held.
            return Result{zirk_Compositor_getLastRenderPose(compositor.val, &out)};
        },
        "Get the last cached pose for rendering purposes");
    m.def(
        "Compositor_isReady",
        [](Compositor& compositor, Obj<bool>& out) { return Result{zirk_Compositor_isReady(compositor.val, &out.val)}; },
        "Returns true if we are connected to a running compositor and ready to submit frames for compositing");
    m.def(
        "Compositor_getAdapterId",
        [](Compositor& compositor, Zirk_AdapterId& out) {
            // The adapter ID record is staged for the released call.
            Staged<Zirk_AdapterId> adapter(out);
            return released(&zirk_Compositor_getAdapterId, compositor.val, adapter);
        },
        "Returns the ID of the GPU currently attached to the headset.\n\n"
        "Textures submitted must come from the GPU that the compositor uses.\n"
        "\\param outAdapterId Receives the adapter's ID");
    m.def(
        "Headset_getResearchHeadset",
        [](Headset& headset, const ResearchCapabilitiesEnum::Value& caps, ResearchHeadset& research) {
            // C writes the research handle straight into research.val, with the lock held.
            return Result{zirk_Headset_getResearchHeadset(headset.val, caps.val, &research.val)};
        },
        "Converts an existing headset object into a research headset.\n\n"
        "Repeated calls give the same research headset, which dies with its headset and has no destroy "
        "function of its own. The research interface keeps no compatibility across runtime versions and is "
        "meant for research in a controlled setting.\n"
        "\\param caps The research capabilities\n"
        "\\param outHeadset Receives the research headset");
    m.def(
        "ResearchHeadset_registerCapabilities",
        [](ResearchHeadset& research, const ResearchCapabilitiesEnum::Value& caps) {
            // The research handle and the capabilities value are both read before the lock is
            // dropped.
            return released(&zirk_ResearchHeadset_registerCapabilities, research.val, caps.val);
        },
        "Registers a research capability, enabling the required hardware as needed.\n\n"
        "Capabilities can be added and removed while the object lives; registering one again changes nothing.\n"
        "\\param caps The capabilities to register");
    m.def(
        "ResearchHeadset_unregisterCapabilities",
        [](ResearchHeadset& research, const ResearchCapabilitiesEnum::Value& caps) {
            return released(&zirk_ResearchHeadset_unregisterCapabilities, research.val, caps.val);
        },
        "Deregisters a research capability previously registed with Zirk_RegisterResearchCapabilities");
    // getImage copies the image under the image-memory mutex and points the result at a capsule it
    // owns.
    m.def("ResearchHeadset_getImage", &getImage,
          "Returns the latest image of the given type\n\n"
          "The image's data buffer is a copy of its own: it stays valid for as long as the buffer, a capsule "
          "of its data or a view of it is kept, whatever later calls or the headset's destruction do.\n"
          "\\param type The type of image\n"
          "\\param outImage Receives the image");
    m.def(
        "ResearchHeadset_getGaze",
        [](ResearchHeadset& research, Zirk_ResearchGaze& out) {
            // The gaze record is written in place with the lock held, like the other per-frame
            // reads.
            return Result{zirk_ResearchHeadset_getGaze(research.val, &out)};
        },
        "Returns research-related information from eye tracking.");
}

}  // namespace ZirkPython
