// "Versions" and "HeadsetHardwareInfo".
#include <string>

#include "Bindings.h"
#include "ClassSupport.h"
#include "TextArgs.h"
#include "ValueClasses.h"

namespace py = pybind11;

// Global and file-local, so that argument-dependent lookup finds it from textOf.
static std::ostream& operator<<(std::ostream& out, const Zirk_Versions& v) {
    // firmware is left out, and the minimum comes before the maximum.
    return ZirkPython::writeTextForm(out, "Versions", [&](std::ostream& o) {
        o << "client: " << v.clientMajor << '.' << v.clientMinor << '.' << v.clientBuild
          << ", runtime: " << v.runtimeMajor << '.' << v.runtimeMinor << '.' << v.runtimeBuild
          << ", protocol: " << v.clientProtocol << ", min_firmware: " << v.minFirmware
          << ", max_firmware: " << v.maxFirmware << ", too_old_headset: " << v.tooOldHeadsetConnected;
    });
}

namespace ZirkPython {
namespace {

// Decodes on every read, so bytes that are not UTF-8 raise UnicodeDecodeError and stay stored as they are.
py::object decoded(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<py::ssize_t>(bytes.size()), nullptr);
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

template <std::string Python_HeadsetHardwareInfo::*field>
void defineText(py::class_<Python_HeadsetHardwareInfo>& cls, const char* name, const char* doc) {
    cls.def_property(
        name, [](const Python_HeadsetHardwareInfo& info) { return decoded(info.*field); },
        [](Python_HeadsetHardwareInfo& info, const AssignedText& text) { info.*field = text.bytes; }, doc);
}

}  // namespace

void bindVersions(py::module_& m) {
    py::class_<Zirk_Versions> cls(m, "Versions",
                                  "Struct to list various version info about the ZIRK software\n\n"
                                  "Holds the versions of the runtime and of the client. "
                                  "A negative value in any int field represents unknown.");
    cls.def(py::init([](int32_t clientMajor, int32_t clientMinor, int32_t clientBuild, int32_t clientProtocol,
                        int32_t runtimeMajor, int32_t runtimeMinor, int32_t runtimeBuild, int32_t firmware,
                        int32_t maxFirmware, int32_t minFirmware, bool tooOldHeadsetConnected) {
                return Zirk_Versions{clientMajor,  clientMinor,  clientBuild, clientProtocol,
                                     runtimeMajor, runtimeMinor, runtimeBuild, firmware,
                                     maxFirmware,  minFirmware,  tooOldHeadsetConnected};
            }),
            py::arg("clientMajor") = -1, py::arg("clientMinor") = -1, py::arg("clientBuild") = -1,
            py::arg("clientProtocol") = -1, py::arg("runtimeMajor") = -1, py::arg("runtimeMinor") = -1,
            py::arg("runtimeBuild") = -1, py::arg("firmware") = -1, py::arg("maxFirmware") = -1,
            py::arg("minFirmware") = -1, py::arg("tooOldHeadsetConnected") = false)
        .def_readwrite("clientMajor", &Zirk_Versions::clientMajor)
        .def_readwrite("clientMinor", &Zirk_Versions::clientMinor)
        .def_readwrite("clientBuild", &Zirk_Versions::clientBuild)
        .def_readwrite("clientProtocol", &Zirk_Versions::clientProtocol)
        .def_readwrite("runtimeMajor", &Zirk_Versions::runtimeMajor)
        .def_readwrite("runtimeMinor", &Zirk_Versions::runtimeMinor)
        .def_readwrite("runtimeBuild", &Zirk_Versions::runtimeBuild)
        .def_readwrite("firmware", &Zirk_Versions::firmware)
        .def_readwrite("maxFirmware", &Zirk_Versions::maxFirmware)
        .def_readwrite("minFirmware", &Zirk_Versions::minFirmware)
        .def_readwrite("tooOldHeadsetConnected", &Zirk_Versions::tooOldHeadsetConnected)
        .def("__repr__", &textOf<Zirk_Versions>, "Returns a string representation of versions");
}

void bindHeadsetHardwareInfo(py::module_& m) {
    py::class_<Python_HeadsetHardwareInfo> cls(
        m, "HeadsetHardwareInfo",
        "Struct Contains hardware information for the headset\n\n"
        "Holds the serial number, manufacturer and model name of the headset. The values are UTF-8 text "
        "defined by the headset's makers and passed on by the runtime service in a message; they may be cut, "
        "in an unspecified manner, to null-terminated strings of at most 256 bytes.");
    cls.def(py::init<>());
    defaultValueBeforeConstruction(cls);
    defineText<&Python_HeadsetHardwareInfo::serialNumber>(cls, "serialNumber",
                                                           "Serial number, as a null-terminated UTF8 string");
    defineText<&Python_HeadsetHardwareInfo::manufacturer>(cls, "manufacturer",
                                                           "Manufacturer info, as a null-terminated UTF8 string");
    defineText<&Python_HeadsetHardwareInfo::modelName>(cls, "modelName",
                                                        "Model name, as a null-terminated UTF8 string");
}

}  // namespace ZirkPython
