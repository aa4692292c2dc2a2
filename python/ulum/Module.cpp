// The entry of the ulum module. It is written out by hand rather than with the binding library's module
// macro so that the version check, the way the module object is made and the import errors are the same
// in every interpreter build, whichever binding library version that build uses.
#include "Bindings.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <exception>
#include <link.h>
#include <string>
#include <unwind.h>

#include "api/ZirkApi.h"
#include "platform/ProcessEnd.h"

namespace py = pybind11;

#define ULUM_ENTRY extern "C" __attribute__((visibility("default")))

namespace ZirkPython {
namespace {

void* zeroFilledValue(std::size_t size) {
    return std::memset(::operator new(size), 0, size);
}

// Every class of the module without an allocator of its own holds a plain record, whose default value is
// all zero bytes (see defaultValueBeforeConstruction).
void zeroFillUnconstructedValues(py::module_& m) {
    for (auto item : m.attr("__dict__").cast<py::dict>()) {
        if (!PyType_Check(item.second.ptr())) continue;
        auto* info = py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(item.second.ptr()));
        if (info != nullptr && info->operator_new == nullptr) info->operator_new = &zeroFilledValue;
    }
}

// Pickle protocols 0 and 1 rebuild an object from a copy of its base type's part, and the binding library
// cannot make an object of its common base type alone: depending on the interpreter, pickling aborts the
// process or unpickling yields an object without a value. Every class of the module therefore refuses those
// protocols with TypeError, unless it pickles through a __reduce__ of its own; protocol 2 and higher, and the
// copy module, work as before.
void refuseOldPickleProtocols(py::module_& m) {
    const auto object = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    const py::object baseReduce = object.attr("__reduce__");
    const py::object baseReduceEx = object.attr("__reduce_ex__");
    for (auto item : m.attr("__dict__").cast<py::dict>()) {
        if (!PyType_Check(item.second.ptr())) continue;
        if (py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(item.second.ptr())) == nullptr) continue;
        py::handle cls = item.second;
        cls.attr("__reduce_ex__") = py::cpp_function(
            [baseReduce, baseReduceEx](py::handle self, int protocol) -> py::object {
                py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()));
                if (protocol < 2 && py::object(type.attr("__reduce__")).is(baseReduce)) {
                    throw py::type_error("cannot pickle '" + type.attr("__name__").cast<std::string>() +
                                         "' object with protocol " + std::to_string(protocol) +
                                         ": use protocol 2 or higher");
                }
                return baseReduceEx(self, protocol);
            },
            py::name("__reduce_ex__"), py::is_method(cls));
    }
}

}  // namespace

void defineModule(py::module_& m) {
    m.attr("__doc__") = "Python binding to the Zirk SDK API";

    bindHandleClasses(m);
    py::class_<Obj<Zirk_Compositor*>>(m, "Zirk_Compositor", "Opaque type representing a compositor connection")
        .def(py::init<>());

    // Each registration below must come after every class or enum it names in a signature or a default.
    bindValueWrappers(m);        // "Bool", "Float"
    bindClientCapabilities(m);   // "ClientCapabilities"
    bindErrorCode(m);            // "ErrorCode"
    bindCompositorLayerType(m);  // "CompositorLayerType"
    bindVersions(m);             // "Versions"
    bindHeadsetHardwareInfo(m);  // "HeadsetHardwareInfo"
    bindQuaternion(m);           // "Quaternion"
    bindVec3(m);                 // "Vec3"
    bindVec2(m);                 // "Vec2"
    bindVec2i(m);                // "Vec2i"
    bindRay(m);                  // "Ray"
    bindPose(m);                 // "Pose"
    bindGazeVector(m);           // "GazeVector"
    bindGazeConvergenceData(m);  // "GazeConvergenceData"
    bindLogLevel(m);             // "LogLevel"
    bindEye(m);                  // "Eye"
    bindMatrix44(m);             // "Matrix44"
    bindProjectionParams(m);     // "ProjectionParams"
    bindGraphicsAPI(m);          // "GraphicsAPI"
    bindAlphaMode(m);            // "AlphaMode"
    bindCompositorLayerCreateInfo(m);     // "CompositorLayerCreateInfo"
    bindCompositorLayer(m);               // "CompositorLayer"
    bindCompositorTexture(m);             // "CompositorTexture"
    bindTextureClasses(m);                // "DX11Texture", "GLTexture", "MetalTexture"
    bindTextureBounds(m);                 // "TextureBounds"
    bindCompositorLayerEyeSubmitInfo(m);  // "CompositorLayerEyeSubmitInfo"
    bindCompositorLayerSubmitInfo(m);     // "CompositorLayerSubmitInfo"
    bindAdapterId(m);                     // "AdapterId"
    bindBuffer(m);                        // "Buffer"
    bindResearchCapabilities(m);          // "ResearchCapabilities"
    bindResearchGaze(m);                  // "ResearchGaze"
    bindImageType(m);                     // "ImageType"
    bindBitmapImage(m);                   // "BitmapImage", after "ImageType" and "Buffer" (its defaults)
    bindFunctions(m);                     // the module functions, after every class and enum
    zeroFillUnconstructedValues(m);
    refuseOldPickleProtocols(m);
}

namespace {

constexpr int kPythonApiVersion = 1013;

void setImportError(const std::string& message) {
    PyErr_SetString(PyExc_ImportError, message.empty() ? "Unknown exception" : message.c_str());
}

// A module built for one interpreter version must never run inside another: the object layouts and
// the binding library's state differ between them.
bool interpreterVersionMatches() {
    int major = 0;
    int minor = 0;
    if (std::sscanf(Py_GetVersion(), "%i.%i", &major, &minor) != 2) {
        PyErr_SetString(PyExc_ImportError, "Can't parse Python version.");
        return false;
    }
    if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "Python version mismatch: module was compiled for version %i.%i, while the interpreter is "
                      "running version %i.%i.",
                      PY_MAJOR_VERSION, PY_MINOR_VERSION, major, minor);
        PyErr_SetString(PyExc_ImportError, text);
        return false;
    }
    return true;
}

std::string messageOf(const py::error_already_set& error) {
    try {
        if (!error.value() || error.value().is_none()) return {};
        return py::str(error.value());
    } catch (...) {
        PyErr_Clear();
        return {};
    }
}

// Runs defineModule; on failure leaves an ImportError set and returns false.
bool defineModuleOrSetImportError(py::module_& m) {
    try {
        defineModule(m);
        return true;
    } catch (const py::error_already_set& error) {
        setImportError(messageOf(error));
    } catch (const std::exception& error) {
        setImportError(error.what());
    } catch (...) {
        setImportError({});
    }
    return false;
}

#if PY_VERSION_HEX >= 0x03080000
// Python 3.8 and later end a program stopped by an uncaught KeyboardInterrupt by killing the process with
// SIGINT once Py_RunMain has finalised the interpreter. That skips the platform library's own release at the
// process's end, so the process's shared textures, events and mappings would stay in /dev/shm: the module
// lets go of them at the end of the finalisation instead, but only then. An interpreter that ends otherwise
// (a normal end, or an embedding program that finalises it and goes on) leaves them to the process, which
// still holds them, and to that release when it ends.
//
// The interpreter notes the uncaught KeyboardInterrupt in this variable (exported by the interpreters 3.8 to
// 3.11), but every top-level run sets it, an embedding program's PyRun_SimpleString too, and only Py_RunMain
// kills the process for it; so it counts only while Py_RunMain is finalising, which shows as a frame of
// Py_RunMain's below this one (the interpreters 3.8 to 3.11 tried, Debian's and pyenv's, all call
// Py_FinalizeEx from a frame of its own). Weak: an interpreter without the variable counts as interrupted,
// and then finalising inside Py_RunMain alone decides, as in the program python, which ends after it either
// way.
extern "C" __attribute__((weak)) int _Py_UnhandledKeyboardInterrupt;

// The bounds of a function's code, and whether a frame of the stack runs in it.
struct FrameSearch {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    bool found = false;
};

_Unwind_Reason_Code lookForFunction(_Unwind_Context* context, void* argument) {
    auto* search = static_cast<FrameSearch*>(argument);
    // The return address may be just past a call that ends the function.
    const std::uintptr_t address = _Unwind_GetIP(context) - 1;
    if (address >= search->begin && address < search->end) {
        search->found = true;
        return _URC_END_OF_STACK;
    }
    return _URC_NO_REASON;
}

bool finalisedByPyRunMain() {
    Dl_info info{};
    void* entry = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&Py_RunMain), &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr) {
        return false;
    }
    FrameSearch search;
    search.begin = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
    search.end = search.begin + static_cast<const ElfW(Sym)*>(entry)->st_size;
    _Unwind_Backtrace(&lookForFunction, &search);
    return search.found;
}

bool processEndsBySigint() {
    const bool interrupted = &_Py_UnhandledKeyboardInterrupt == nullptr || _Py_UnhandledKeyboardInterrupt != 0;
    return interrupted && finalisedByPyRunMain();
}

std::atomic<bool> processEndRegistered{false};

void letGoOfNamedObjectsIfTheProcessEndsBySigint() {
    processEndRegistered.store(false);  // Python initialised again in the process registers again
    if (processEndsBySigint()) win32::letGoOfNamedObjectsAtProcessEnd();
}

// The interpreter's low-level exit functions run at the end of finalisation, once no other thread can run
// Python code. Registered once however many interpreters import the module (the interpreter has room for only
// a few such functions).
void letGoOfNamedObjectsAtInterpreterEndOnce() {
    if (processEndRegistered.exchange(true)) return;
    if (Py_AtExit(&letGoOfNamedObjectsIfTheProcessEndsBySigint) != 0) processEndRegistered.store(false);
}
#else
// Python 3.7 and earlier end a program stopped by Ctrl-C as any other: the platform library lets go of the
// process's named objects at its end.
void letGoOfNamedObjectsAtInterpreterEndOnce() {}
#endif

#if PY_MAJOR_VERSION >= 3
// Single-phase initialisation: the module keeps no per-interpreter state. The definition must outlive
// the module, and the entry runs again after a failed import, so it is made once for the process.
PyModuleDef* moduleDefinition() {
    static PyModuleDef* const definition = [] {
        auto* def = new PyModuleDef;
        std::memset(static_cast<void*>(def), 0, sizeof(PyModuleDef));
        def->m_name = "ulum";
        def->m_doc = nullptr;
        def->m_size = -1;
        Py_INCREF(reinterpret_cast<PyObject*>(def));
        return def;
    }();
    return definition;
}
#endif

}  // namespace
}  // namespace ZirkPython

#if PY_MAJOR_VERSION >= 3

ULUM_ENTRY PyObject* PyInit_ulum();

PyObject* PyInit_ulum() {
    using namespace ZirkPython;
    if (!interpreterVersionMatches()) return nullptr;
    PyObject* created = PyModule_Create2(moduleDefinition(), kPythonApiVersion);
    if (!created) {
        PyErr_SetString(PyExc_ImportError, "Internal error in module::module()");
        return nullptr;
    }
    auto m = py::reinterpret_steal<py::module_>(created);
    if (!defineModuleOrSetImportError(m)) return nullptr;  // m releases the half-built module
    letGoOfNamedObjectsAtInterpreterEndOnce();
    return m.release().ptr();
}

#else

ULUM_ENTRY void initulum();

void initulum() {
    using namespace ZirkPython;
    if (!interpreterVersionMatches()) return;
    // The interpreter owns the module it returns here (a borrowed reference).
    PyObject* created = Py_InitModule4("ulum", nullptr, nullptr, nullptr, kPythonApiVersion);
    if (!created) {
        PyErr_SetString(PyExc_ImportError, "Internal error in module::module()");
        return;
    }
    auto m = py::reinterpret_borrow<py::module_>(created);
    if (defineModuleOrSetImportError(m)) letGoOfNamedObjectsAtInterpreterEndOnce();
}

#endif
