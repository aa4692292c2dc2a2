// The entry of the ulum module. It is written out by hand rather than with the binding library's module
// macro so that the version check, the way the module object is made and the import errors are the same
// in every interpreter build, whichever binding library version that build uses.
#include "Bindings.h"
#include "Enum.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <exception>
#include <link.h>
#include <string>
#include <thread>
#include <unwind.h>
#include <vector>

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

// The registration steps, in order: each must come after every class or enum it names in a signature or a
// default.
using Registration = void (*)(py::module_&);
const Registration kRegistrations[] = {
    &bindHandleClasses,                   // "Zirk_Headset", "Zirk_ResearchHeadset", "Zirk_Compositor"
    &bindValueWrappers,                   // "Bool", "Float"
    &bindClientCapabilities,              // "ClientCapabilities"
    &bindErrorCode,                       // "ErrorCode"
    &bindCompositorLayerType,             // "CompositorLayerType"
    &bindVersions,                        // "Versions"
    &bindHeadsetHardwareInfo,             // "HeadsetHardwareInfo"
    &bindQuaternion,                      // "Quaternion"
    &bindVec3,                            // "Vec3"
    &bindVec2,                            // "Vec2"
    &bindVec2i,                           // "Vec2i"
    &bindRay,                             // "Ray"
    &bindPose,                            // "Pose"
    &bindGazeVector,                      // "GazeVector"
    &bindGazeConvergenceData,             // "GazeConvergenceData"
    &bindLogLevel,                        // "LogLevel"
    &bindEye,                             // "Eye"
    &bindMatrix44,                        // "Matrix44"
    &bindProjectionParams,                // "ProjectionParams"
    &bindGraphicsAPI,                     // "GraphicsAPI"
    &bindAlphaMode,                       // "AlphaMode"
    &bindCompositorLayerCreateInfo,       // "CompositorLayerCreateInfo"
    &bindCompositorLayer,                 // "CompositorLayer"
    &bindCompositorTexture,               // "CompositorTexture"
    &bindTextureClasses,                  // "DX11Texture", "GLTexture", "MetalTexture"
    &bindTextureBounds,                   // "TextureBounds"
    &bindCompositorLayerEyeSubmitInfo,    // "CompositorLayerEyeSubmitInfo"
    &bindCompositorLayerSubmitInfo,       // "CompositorLayerSubmitInfo"
    &bindAdapterId,                       // "AdapterId"
    &bindBuffer,                          // "Buffer"
    &bindResearchCapabilities,            // "ResearchCapabilities"
    &bindResearchGaze,                    // "ResearchGaze"
    &bindImageType,                       // "ImageType"
    &bindBitmapImage,                     // "BitmapImage", after "ImageType" and "Buffer" (its defaults)
    &bindFunctions,                       // the module functions, after every class and enum
    // These two change every class registered before them.
    &zeroFillUnconstructedValues,
    &refuseOldPickleProtocols,
};

// What a test runs after each step of the definition, with the step's number; null unless a test set it
// (ulumTestingSetDefinitionStepHook, at the end of this file).
using DefinitionStepHook = void (*)(int step);
std::atomic<DefinitionStepHook> definitionStepHook{nullptr};

// Runs a registration step with automatic garbage collection off. A collection runs the program's own Python
// code (gc.callbacks, __del__ methods), which may let go of the interpreter lock, and Python 3.8 and later end
// a thread that asks for it back while the interpreter finalises (pthread_exit): the unwind would run the
// binding library's destructors, which release objects, without the lock. A step itself runs no Python code
// and keeps the lock throughout, so no other thread sees collection off. (Python 3.10 and later switch it
// without running Python code; the builds for earlier interpreters are for 3.7 and older, which leave such a
// thread waiting for the lock instead.)
void runStep(Registration registration, py::module_& m) {
#if PY_VERSION_HEX >= 0x030A0000
    const bool collecting = PyGC_Disable() != 0;
    try {
        registration(m);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        if (collecting) PyGC_Enable();
        throw;
    }
    if (collecting) PyGC_Enable();
#else
    registration(m);
#endif
}

}  // namespace

void defineModule(py::module_& m) {
    m.attr("__doc__") = "Python binding to the Zirk SDK API";
    const DefinitionStepHook afterStep = definitionStepHook.load();
    int step = 0;
    for (const Registration registration : kRegistrations) {
        runStep(registration, m);
        if (afterStep != nullptr) afterStep(step);
        ++step;
        // Python raises KeyboardInterrupt for a Ctrl-C only where something checks for signals, which the
        // steps themselves seldom do.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

namespace {

constexpr int kPythonApiVersion = 1013;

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

void setImportError(const std::string& message) {
    PyErr_SetString(PyExc_ImportError, message.empty() ? "Unknown exception" : message.c_str());
}

// Whether a definition is under way, in which thread, and whether one has ever completed in the process. Read
// and written with the interpreter lock held.
bool definitionUnderWay = false;
std::thread::id definingThread;
bool definitionCompleted = false;

// Marks a definition under way for as long as it runs. Python code that runs during the definition (a signal
// handler at a step's check, a garbage collection callback, a __del__ method) may import the module again,
// on the same thread, and another thread may run meanwhile and import it without waiting for the import
// system's lock: the enums' tables and the binding library's registry are the process's, so a second
// definition would change those of the first.
class DefinitionScope {
public:
    DefinitionScope() {
        definitionUnderWay = true;
        definingThread = std::this_thread::get_id();
    }
    ~DefinitionScope() { definitionUnderWay = false; }
    DefinitionScope(const DefinitionScope&) = delete;
    DefinitionScope& operator=(const DefinitionScope&) = delete;
};

// An import statement takes the import system's lock for the module and waits for another thread's import
// that holds it; these ways of making the module take none.
#if PY_MAJOR_VERSION >= 3
#define ULUM_UNLOCKED_IMPORTS "importlib.util.module_from_spec with spec.loader.exec_module takes none"
#else
#define ULUM_UNLOCKED_IMPORTS "imp.load_dynamic and imp.load_module take none"
#endif

bool refusedDuringADefinition() {
    if (!definitionUnderWay) return false;
    PyErr_SetString(PyExc_ImportError,
                    std::this_thread::get_id() == definingThread
                        ? "ulum cannot be imported while an import of it is defining it in this thread (here from "
                          "code that runs during that import: a signal handler, a garbage collection callback or "
                          "a __del__ method); import it once that import has finished"
                        : "ulum cannot be imported while an import of it in another thread is defining it: one of "
                          "the two imports did not take the import system's lock, on which an import statement "
                          "waits (" ULUM_UNLOCKED_IMPORTS "); import ulum once before starting the threads that "
                          "import it, or import it in this thread again once that import has finished");
    return true;
}

#undef ULUM_UNLOCKED_IMPORTS

// The key that marks each class of a failed definition once emptied. One that the program still holds (it or
// an object of it), or gc.garbage under gc.DEBUG_SAVEALL, stays in the binding library's registry, which
// refuses its name to every later definition. A mark rather than weak references, which a collection clears
// for its garbage also where gc.DEBUG_SAVEALL then keeps that garbage.
const char* const kFailedDefinitionMark = "_ulum_failed_import";

// The binding library names a class "<module>.<name>" in the type, and by its name alone in its errors.
std::string nameOf(const PyTypeObject* type) {
    const char* const dot = std::strrchr(type->tp_name, '.');
    return dot != nullptr ? dot + 1 : type->tp_name;
}

bool aFailedDefinitionsClassIsRegistered(const std::string& name) {
    for (const auto& entry : py::detail::get_internals().registered_types_py) {
        PyTypeObject* const type = entry.first;
        // The registry lists Python subclasses of registered classes too, under their registered bases.
        if (entry.second.size() != 1 || entry.second[0]->type != type) continue;
        if (nameOf(type) == name && PyDict_GetItemString(type->tp_dict, kFailedDefinitionMark) != nullptr) {
            return true;
        }
    }
    return false;
}

// The binding library's refusal of a class it has registered already. When that class is one a failed
// definition made, the module cannot be defined again until the program lets go of it: the error says so,
// around the binding library's text.
std::string explainedFailure(const std::string& text) {
    const std::string prefix = "generic_type: type \"";
    const std::string suffix = "\" is already registered!";
    if (text.size() <= prefix.size() + suffix.size() || text.compare(0, prefix.size(), prefix) != 0 ||
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return text;
    }
    const std::string name = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    if (!aFailedDefinitionsClassIsRegistered(name)) return text;
    return "ulum cannot be defined again in this process: its class " + name +
           " from an earlier import of it that failed is still alive (the program holds it or an object of it, "
           "or gc.garbage does under gc.DEBUG_SAVEALL), and the binding library registers a class once per "
           "process. Let go of the objects of that import (with gc.DEBUG_SAVEALL off and gc.garbage emptied), "
           "collect them with gc.collect() and import ulum again, or start a new process (" +
           text + ")";
}

// Runs defineModule. On failure leaves the error set and returns false: a Python exception as it was raised
// (a KeyboardInterrupt stays one), a C++ exception as ImportError.
bool defineModuleOrSetError(py::module_& m) {
    const DefinitionScope scope;
    try {
        defineModule(m);
        definitionCompleted = true;
        return true;
    } catch (abi::__forced_unwind&) {
        // Python 3.8 and later end a thread that asks for the interpreter lock back while the interpreter
        // finalises (pthread_exit), which Python code run between the steps may make it do. The unwind must
        // reach the thread's start, and it runs without the lock, so the module is left as it is, not released.
        m.release();
        throw;
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const std::exception& error) {
        setImportError(explainedFailure(error.what()));
    } catch (...) {
        setImportError({});
    }
    return false;
}

// Empties a module that a failed definition made: its classes and functions hold one another, and the
// functions' defaults and the enums' member tables hold objects of the classes where no garbage collection
// sees them. Emptied, the classes and their objects are freed by the next collection, and a class freed
// leaves the binding library's registry, which would otherwise refuse it to the next import's definition.
void emptyFailedModule(py::handle module) {
    PyObject* const names = PyModule_GetDict(module.ptr());
    std::vector<py::object> classes;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (Py_ssize_t at = 0; PyDict_Next(names, &at, &key, &value);) {
        if (PyType_Check(value) && py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(value)) != nullptr) {
            classes.push_back(py::reinterpret_borrow<py::object>(value));
        }
    }
    for (const py::object& cls : classes) {
        auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
        PyDict_Clear(type->tp_dict);
        if (PyDict_SetItemString(type->tp_dict, kFailedDefinitionMark, Py_True) != 0) {
            PyErr_WriteUnraisable(cls.ptr());
        }
        PyType_Modified(type);
    }
    PyDict_Clear(names);
    releaseEnumMemberTables();
}

// Lets go of the module of a failed definition, emptied if the entry `made` it, and collects the garbage
// (even with collection switched off), with the failure's error put aside. A module the entry made is listed
// in sys.modules only once defined; should the program have listed it meanwhile under `name`, it goes from
// there too.
void forgetFailedDefinition(py::module_& m, bool made, const char* name) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (made) {
        emptyFailedModule(m);
        PyObject* const modules = PyImport_GetModuleDict();
        if (PyDict_GetItemString(modules, name) == m.ptr() && PyDict_DelItemString(modules, name) != 0) {
            PyErr_WriteUnraisable(m.ptr());
        }
    }
    m.release().dec_ref();
    // Through the C interface, so that nothing here is released if the interpreter ends the thread in a
    // garbage collection callback.
    PyObject* const gc = PyImport_ImportModule("gc");
    PyObject* const collected =
        gc != nullptr ? PyObject_CallMethod(gc, const_cast<char*>("collect"), nullptr) : nullptr;
    if (collected == nullptr) PyErr_WriteUnraisable(nullptr);
    Py_XDECREF(collected);
    Py_XDECREF(gc);
    PyErr_Restore(type, value, traceback);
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

void letGoOfNamedObjectsIfTheProcessEndsBySigint() {
    if (processEndsBySigint()) win32::letGoOfNamedObjectsAtProcessEnd();
}
#else
// Python 3.7 and earlier end a program stopped by Ctrl-C as any other: the platform library lets go of the
// process's named objects at its end.
void letGoOfNamedObjectsIfTheProcessEndsBySigint() {}
#endif

// Whether an interpreter in which the module's definition ran has ended. The binding library keeps what it
// registered then (the classes, objects of that interpreter) for the rest of the process, so that no later
// interpreter could define the module: its import says so instead.
std::atomic<bool> definingInterpreterEnded{false};
std::atomic<bool> endNoted{false};

void atInterpreterEnd() {
    definingInterpreterEnded.store(true);
    letGoOfNamedObjectsIfTheProcessEndsBySigint();
}

// The interpreter's low-level exit functions run at the end of finalisation, once no other thread can run
// Python code. Registered once, as the module is defined in one interpreter only (the interpreter has room
// for only a few such functions).
void noteInterpreterEnd() {
    if (endNoted.exchange(true)) return;
    if (Py_AtExit(&atInterpreterEnd) != 0) endNoted.store(false);
}

bool refusedAfterTheDefiningInterpreterEnded() {
    if (!definingInterpreterEnded.load()) return false;
    PyErr_SetString(PyExc_ImportError,
                    definitionCompleted
                        ? "ulum can be imported into one Python interpreter per process: the interpreter it was "
                          "first imported into has been finalised, and the binding library keeps that "
                          "interpreter's classes for the rest of the process"
                        : "ulum can be imported into one Python interpreter per process: its import into an "
                          "interpreter that has since been finalised failed (it raised an error there), and the "
                          "binding library keeps what it set up in that interpreter for the rest of the process");
    return true;
}

bool inMainInterpreter() {
#if PY_VERSION_HEX >= 0x03070000
    return PyThreadState_Get()->interp == PyInterpreterState_Main();
#else
    // The interpreters are listed newest first.
    PyInterpreterState* main = PyInterpreterState_Head();
    for (PyInterpreterState* next = main; next != nullptr; next = PyInterpreterState_Next(next)) main = next;
    return PyThreadState_Get()->interp == main;
#endif
}

// The binding library sets itself up at the module's first definition, which only the main interpreter can
// run: in a sub-interpreter (Py_NewInterpreter) the set-up waits for ever for the main interpreter's thread
// state, or crashes (Python 3.6 and 2.7). An import there after the main interpreter's never comes here: the
// interpreter copies the module that the main interpreter defined.
bool refusedInASubInterpreter() {
    if (inMainInterpreter()) return false;
    PyErr_SetString(PyExc_ImportError,
                    "ulum is imported into the main interpreter first: this is a sub-interpreter "
                    "(Py_NewInterpreter), where the module cannot be defined; once the main interpreter has "
                    "imported it, sub-interpreters import it too");
    return true;
}

// The refusals that come before anything is made, each with its ImportError set.
bool refusedHere() {
    return !interpreterVersionMatches() || refusedAfterTheDefiningInterpreterEnded() ||
           refusedInASubInterpreter() || refusedDuringADefinition();
}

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
    if (refusedHere()) return nullptr;
    PyObject* created = PyModule_Create2(moduleDefinition(), kPythonApiVersion);
    if (!created) {
        PyErr_SetString(PyExc_ImportError, "Internal error in module::module()");
        return nullptr;
    }
    auto m = py::reinterpret_steal<py::module_>(created);
    noteInterpreterEnd();
    if (defineModuleOrSetError(m)) return m.release().ptr();
    forgetFailedDefinition(m, true, moduleDefinition()->m_name);
    return nullptr;
}

#else

ULUM_ENTRY void initulum();

namespace ZirkPython {
namespace {

// The name under which Py_InitModule4 lists the module: the package's full name when the loader imports it
// as a package's submodule.
std::string nameInitModuleLists() {
    const char* const context = _Py_PackageContext;
    const char* const last = context != nullptr ? std::strrchr(context, '.') : nullptr;
    return last != nullptr && std::strcmp(last + 1, "ulum") == 0 ? context : "ulum";
}

}  // namespace
}  // namespace ZirkPython

void initulum() {
    using namespace ZirkPython;
    if (refusedHere()) return;
    // Py_InitModule4 lists the module in sys.modules before its definition, where code run during the
    // definition would import it half made (Python 2 gives a listed module to any import), as would the next
    // import after a failed definition: the module is listed once defined instead, as Python 3 does. The
    // loader finds it there after this returns. Py_InitModule4 fills a module that the program listed under
    // the name itself instead of making one; that one stays where it is.
    const std::string name = nameInitModuleLists();
    PyObject* const modules = PyImport_GetModuleDict();
    // Held to the end, so that a module made in its place is never taken for it, and that whatever its end
    // runs (an import of ulum, say) runs once this import is over.
    const auto listedBefore = py::reinterpret_borrow<py::object>(PyDict_GetItemString(modules, name.c_str()));
    PyObject* created = Py_InitModule4("ulum", nullptr, nullptr, nullptr, kPythonApiVersion);
    const bool made = created != nullptr && created != listedBefore.ptr();
    if (!created) {
        PyErr_SetString(PyExc_ImportError, "Internal error in module::module()");
        return;
    }
    // A reference of the entry's own: sys.modules owns the one Py_InitModule4 returns.
    auto m = py::reinterpret_borrow<py::module_>(created);
    if (made && PyDict_DelItemString(modules, name.c_str()) != 0) {
        forgetFailedDefinition(m, made, name.c_str());
        return;
    }
    noteInterpreterEnd();
    if (defineModuleOrSetError(m) && (!made || PyDict_SetItemString(modules, name.c_str(), m.ptr()) == 0)) return;
    forgetFailedDefinition(m, made, name.c_str());
}

#endif

// For tests only: `hook` runs after each step of every later definition of the module (null: none). A test
// calls this before its import, through the module's file loaded as a shared library (ctypes, dlopen), which
// the import then finds loaded; the module never looks for a hook of its own accord.
ULUM_ENTRY void ulumTestingSetDefinitionStepHook(void (*hook)(int step));

void ulumTestingSetDefinitionStepHook(void (*hook)(int step)) {
    ZirkPython::definitionStepHook.store(hook);
}
