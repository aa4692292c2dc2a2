// The research classes: "Buffer", "ResearchGaze" and "BitmapImage".
//
// A Buffer's pointer can come from four places, with different guarantees:
//   - an object of one of the module's plain value classes: the Buffer keeps that object alive and a view
//     of it may not reach past the object's native value (its guard: the entry of `data` in the table of
//     kept sources, KeepAlive.h, with the size of that value and whether it may be written);
//   - an image request (ResearchHeadset_getImage): the module's own copy of the image, guarded the same
//     way by the capsule that owns it;
//   - a capsule the module made of a guarded pointer (a Buffer's data, a texture's pointer field): the
//     guard it carries, the same as the one it was made from;
//   - any other capsule: the pointer is taken as given, and its validity is the caller's business.
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <typeinfo>
#include <unordered_set>

#include "Bindings.h"
#include "ClassSupport.h"
#include "Enum.h"
#include "KeepAlive.h"
#include "api/ZirkTypes.h"

namespace py = pybind11;

// Labelled fields with nothing between a value and the next label, e.g. "<ResearchGaze: id: 1timestamp: 2...>".
std::ostream& operator<<(std::ostream& out, const Zirk_ResearchGaze& value) {
    return ZirkPython::writeTextForm(out, "ResearchGaze", [&](std::ostream& o) {
        o << "id: " << value.id << "timestamp: " << value.timestamp << "pupilRadiusL: " << value.pupilRadiusL
          << "pupilRadiusR: " << value.pupilRadiusR << "iod: " << value.iod << "ipd: " << value.ipd;
    });
}

namespace ZirkPython {
namespace {

// The records of the private Buffer copies that Python 2.7 views hold (see viewKeeper).
std::unordered_set<const Zirk_Buffer*>& viewCopies() {
    static auto* const records = new std::unordered_set<const Zirk_Buffer*>;
    return *records;
}

// The guard that still describes the record's data (see KeptSources::current).
const KeptSource* currentGuard(const Zirk_Buffer& record) {
    return KeptSources::current(&record.data, record.data);
}

void copyGuard(const Zirk_Buffer& from, const Zirk_Buffer& to) {
    if (&from == &to) return;
    currentGuard(from);  // a stale guard is not copied
    KeptSources::copy(&from.data, &to.data);
}

// A Buffer record being freed may be one of the view copies.
struct ForgetBufferGuard {
    void operator()(Zirk_Buffer* record) const {
        viewCopies().erase(record);
        ReleaseKeptSources<Zirk_Buffer>()(record);
    }
};
using ForgetImageGuard = ReleaseKeptSources<Zirk_BitmapImage>;

// A value accepted for a Buffer's data: None, a capsule or an object of a module value class.
struct DataPointer {
    void* pointer = nullptr;
    py::object owner;  // set only for a module object
    size_t limit = 0;
    bool readOnly = false;
};

// The module's classes whose native value is plain data: a Buffer over one of them cannot reach a pointer
// or an owned resource (string storage, a texture pointer, another Buffer's pointer) and rewrite it.
template <typename... Types>
struct ValueTypes {
    template <typename Visit>
    static bool any(Visit&& visit) {
        bool found = false;
        using expand = int[];
        (void)expand{0, (found = found || visit(typeid(Types), sizeof(Types)))...};
        return found;
    }
};
using PlainValueTypes =
    ValueTypes<Obj<bool>, Obj<float>, Obj<Zirk_Matrix44>, Zirk_Quaternion, Zirk_Vec3, Zirk_Vec2, Zirk_Vec2i, Zirk_Ray,
               Zirk_Pose, Zirk_GazeVector, Zirk_GazeConvergenceData, Zirk_ProjectionParams, Zirk_Versions,
               Zirk_ResearchGaze, Zirk_CompositorLayerCreateInfo, Zirk_CompositorLayer, Zirk_TextureBounds,
               Zirk_AdapterId, ClientCapabilitiesEnum::Value, ErrorCodeEnum::Value, CompositorLayerTypeEnum::Value,
               LogLevelEnum::Value, EyeEnum::Value, GraphicsAPIEnum::Value, AlphaModeEnum::Value,
               ResearchCapabilitiesEnum::Value, ImageTypeEnum::Value>;

// The native value of a module object of a plain value class; false for anything else and for an object
// whose constructor never ran.
bool nativeValueOf(py::handle object, void*& value, size_t& size) {
    return PlainValueTypes::any([&](const std::type_info& type, size_t typeSize) {
        const auto* info = py::detail::get_type_info(type);
        if (info == nullptr || !PyObject_TypeCheck(object.ptr(), info->type)) return false;
        auto holder = reinterpret_cast<py::detail::instance*>(object.ptr())->get_value_and_holder(info);
        value = holder.value_ptr();
        size = typeSize;
        return value != nullptr;
    });
}

bool isEnumMember(py::handle object) {
    return ClientCapabilitiesEnum::isMember(object) || ErrorCodeEnum::isMember(object) ||
           CompositorLayerTypeEnum::isMember(object) || LogLevelEnum::isMember(object) ||
           EyeEnum::isMember(object) || GraphicsAPIEnum::isMember(object) || AlphaModeEnum::isMember(object) ||
           ResearchCapabilitiesEnum::isMember(object) || ImageTypeEnum::isMember(object);
}

}  // namespace

bool plainValueGuard(py::handle object, KeptSource& guard) {
    void* value = nullptr;
    size_t size = 0;
    if (!nativeValueOf(object, value, size)) return false;
    guard = KeptSource{object.ptr(), value, size, isEnumMember(object)};
    return true;
}

}  // namespace ZirkPython

namespace pybind11 {
namespace detail {

template <>
struct type_caster<ZirkPython::DataPointer> {
    PYBIND11_TYPE_CASTER(ZirkPython::DataPointer, _("capsule"));

    bool load(handle source, bool) {
        value = ZirkPython::DataPointer{};
        if (source.is_none()) return true;
        ZirkPython::KeptSource guard;
        if (PyCapsule_CheckExact(source.ptr())) {
            void* pointer = PyCapsule_GetPointer(source.ptr(), PyCapsule_GetName(source.ptr()));
            if (pointer == nullptr) {
                PyErr_Clear();
                throw std::runtime_error("Unable to extract capsule contents!");
            }
            value.pointer = pointer;
            if (!ZirkPython::GuardedCapsules::guardOf(source.ptr(), guard)) return true;
        } else if (!ZirkPython::plainValueGuard(source, guard)) {
            return false;
        }
        value.pointer = const_cast<void*>(guard.pointer);
        value.owner = reinterpret_borrow<object>(guard.source);
        value.limit = guard.limit;
        value.readOnly = guard.readOnly;
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11

namespace ZirkPython {
namespace {

using BufferClass = py::class_<Zirk_Buffer, std::unique_ptr<Zirk_Buffer, ForgetBufferGuard>>;
using ImageClass = py::class_<Zirk_BitmapImage, std::unique_ptr<Zirk_BitmapImage, ForgetImageGuard>>;

void storeData(Zirk_Buffer& record, const DataPointer& data) {
    record.data = data.pointer;
    KeptSources::set(&record.data, KeptSource{data.owner.ptr(), data.pointer, data.limit, data.readOnly});
}

py::object dataOf(const Zirk_Buffer& record) {
    if (record.data == nullptr) return py::none();
    return GuardedCapsules::make(record.data, currentGuard(record));
}

int refuseView(Py_buffer* view, const char* message) {
    if (view != nullptr) view->obj = nullptr;
    PyErr_SetString(PyExc_BufferError, message);
    return -1;
}

// What a guarded view holds on to (a new reference). Python 3 reads a view's memory from the view itself, so
// a pair of the Buffer and the owner serves, and cannot be changed through the view's `obj`. Python 2.7's
// memoryview asks its `obj` for the buffer again (tobytes) and then takes that answer's `obj` to be its own,
// so there it is a private copy of the Buffer with its own guard, which no Python code can reach and which
// answers such requests with itself.
PyObject* viewKeeper(PyObject* object, const Zirk_Buffer& record, KeptSource guard) {
#if PY_MAJOR_VERSION >= 3
    (void)record;
    return PyTuple_Pack(2, object, guard.source);
#else
    (void)object;
    try {
        // From a temporary: given the record itself, the library would hand back the Buffer that holds it.
        py::object copy = py::cast(Zirk_Buffer{record.data, record.length});
        const auto* info = py::detail::get_type_info(typeid(Zirk_Buffer));
        auto* copied = static_cast<Zirk_Buffer*>(
            reinterpret_cast<py::detail::instance*>(copy.ptr())->get_value_and_holder(info).value_ptr());
        KeptSources::set(&copied->data, guard);
        viewCopies().insert(copied);
        return copy.release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_BufferError, error.what());
    }
    return nullptr;
#endif
}

// A view of the bytes a Buffer designates, built from its current pointer and length. A guarded Buffer's
// view holds its owner too, so that reassigning `data` while the view is in use frees nothing under it.
int getBufferView(PyObject* object, Py_buffer* view, int flags) {
    static Py_ssize_t strides[1] = {1};
    if (view == nullptr) return refuseView(view, "no view to fill");
    Zirk_Buffer* record = nullptr;
    try {
        const auto* info = py::detail::get_type_info(typeid(Zirk_Buffer));
        record = static_cast<Zirk_Buffer*>(
            reinterpret_cast<py::detail::instance*>(object)->get_value_and_holder(info).value_ptr());
    } catch (...) {
        record = nullptr;
    }
    if (record == nullptr) return refuseView(view, "Buffer object holds no value: its constructor was never called");
    if (record->length > static_cast<size_t>(std::numeric_limits<Py_ssize_t>::max())) {
        return refuseView(view, "Buffer length is too large for a view");
    }
    if (record->data == nullptr && record->length != 0) {
        return refuseView(view, "Buffer has no memory: its data is None but its length is not 0");
    }
    const KeptSource* guard = currentGuard(*record);
    if (guard != nullptr && record->length > guard->limit) {
        return refuseView(view, "Buffer length is larger than the object its data was taken from");
    }
    if (guard != nullptr && guard->readOnly && (flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
        return refuseView(view, "Buffer data is an enum member, which cannot be changed: its view is read-only");
    }
    const bool readOnly = guard != nullptr && guard->readOnly;
    PyObject* keeper = object;
    if (guard != nullptr && viewCopies().count(record) == 0) {
        keeper = viewKeeper(object, *record, *guard);
        if (keeper == nullptr) {
            view->obj = nullptr;
            return -1;
        }
    } else {
        Py_INCREF(keeper);
    }
    std::memset(view, 0, sizeof(Py_buffer));
    view->buf = record->data;
    view->obj = keeper;
    view->len = static_cast<Py_ssize_t>(record->length);
    view->itemsize = 1;
    view->readonly = readOnly ? 1 : 0;
    view->ndim = 1;
    // shape points at len, which lives as long as the view itself.
    if ((flags & PyBUF_FORMAT) == PyBUF_FORMAT) view->format = const_cast<char*>("B");
    if ((flags & PyBUF_ND) == PyBUF_ND) view->shape = &view->len;
    if ((flags & PyBUF_STRIDES) == PyBUF_STRIDES) view->strides = strides;
    return 0;
}

}  // namespace

void bindBuffer(py::module_& m) {
    BufferClass cls(m, "Buffer", py::buffer_protocol(),
                    "A generic memory buffer\n\n"
                    "This type specifies no ownership or lifetime rules of its own. The documentation of each "
                    "function that uses a buffer states them.");
    cls.def(py::init([](const DataPointer& data, size_t length) {
                auto record = std::unique_ptr<Zirk_Buffer, ForgetBufferGuard>(new Zirk_Buffer{nullptr, length});
                storeData(*record, data);
                return record;
            }),
            py::arg("data") = py::none(), py::arg("length") = static_cast<size_t>(0))
        .def_property("data", &dataOf, &storeData, "Pointer to the start of the memory buffer")
        .def_readwrite("length", &Zirk_Buffer::length, "Length, in bytes, of the buffer");
    PyBufferProcs* procs = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_as_buffer;
    procs->bf_getbuffer = &getBufferView;
    procs->bf_releasebuffer = nullptr;
}

void bindResearchGaze(py::module_& m) {
    using Gaze = Zirk_ResearchGaze;
    py::class_<Gaze>(m, "ResearchGaze", "Struct for returning gaze data from the research API")
        .def(py::init([](uint64_t id, uint64_t timestamp, float pupilRadiusL, float pupilRadiusR, float iod,
                         float ipd) { return Gaze{id, timestamp, pupilRadiusL, pupilRadiusR, iod, ipd}; }),
             py::arg("id") = static_cast<uint64_t>(0), py::arg("timestamp") = static_cast<uint64_t>(0),
             py::arg("pupilRadiusL") = 0.0f, py::arg("pupilRadiusR") = 0.0f, py::arg("iod") = 0.0f,
             py::arg("ipd") = 0.0f)
        .def_readwrite("id", &Gaze::id, "Incremental counter which tells if the data is a fresh value at a given frame")
        .def_readwrite("timestamp", &Gaze::timestamp,
                       "The time at which the gaze data was captured, in microseconds since an unspecified epoch")
        .def_readwrite("pupilRadiusL", &Gaze::pupilRadiusL, "Radius in meters of the left pupil")
        .def_readwrite("pupilRadiusR", &Gaze::pupilRadiusR, "Radius in meters of the right pupil")
        .def_readwrite("iod", &Gaze::iod, "Distance in meters between the center of the eyes")
        .def_readwrite("ipd", &Gaze::ipd,
                       "Distance in meters between the pupil centers (continually updated as the eyes move)")
        .def("__repr__", &textOf<Gaze>,
             "Returns a string representation of the research gaze data.");
}

void bindBitmapImage(py::module_& m) {
    using Image = Zirk_BitmapImage;
    // Made once: a constructor call without them copies their values.
    py::object defaultType = ImageTypeEnum::make(Zirk_ImageType_StereoEye);
    py::object defaultImage = py::cast(Zirk_Buffer{nullptr, 0});
    ImageClass(m, "BitmapImage", "A 2D bitmap image")
        .def(py::init([](uint64_t timestamp, const ImageTypeEnum::Value& type, const Zirk_Buffer& image) {
                 auto record = std::unique_ptr<Image, ForgetImageGuard>(new Image{timestamp, type.val, image});
                 copyGuard(image, record->image);
                 return record;
             }),
             py::arg("timestamp") = static_cast<uint64_t>(0), py::arg("type") = defaultType,
             py::arg("image") = defaultImage)
        .def_readwrite("timestamp", &Image::timestamp,
                       "Timestamp of the image, in microseconds since an unspecified epoch")
        .def_property(
            "type", [](Image& self) -> ImageTypeEnum::Value& { return ImageTypeEnum::at(self.type); },
            [](Image& self, const ImageTypeEnum::Value& type) { self.type = type.val; },
            py::return_value_policy::reference_internal, "Type of the bitmap for disambiguation")
        .def_property(
            "image", [](Image& self) -> Zirk_Buffer& { return self.image; },
            [](Image& self, const Zirk_Buffer& image) {
                self.image = image;
                copyGuard(image, self.image);
            },
            py::return_value_policy::reference_internal,
            "BMP data (including full header that contains size, format, etc)\n\n"
            "The height may be negative to specify a top-down bitmap.");
}

}  // namespace ZirkPython
