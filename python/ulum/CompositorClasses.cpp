// The compositor layer, texture and submit classes.
//
// Pointer fields (a texture's graphics-object pointer, an eye's texInfo) may hold the address of another
// Python object's record. Such a field keeps that object alive through the module's table of kept sources
// (KeepAlive.h), so that a view (submitInfo.left) writing the field of its owner's record keeps it too.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "Bindings.h"
#include "ClassSupport.h"
#include "Enum.h"
#include "KeepAlive.h"
#include "ValueClasses.h"
#include "api/ZirkTypes.h"

namespace py = pybind11;

namespace ZirkPython {
namespace {

// Texture records alive in objects of the three texture classes, with the graphics API each was made for:
// a head is only submitted as the kind of record it really begins.
std::map<const void*, int32_t>& liveTextures() {
    static auto* const textures = new std::map<const void*, int32_t>;
    return *textures;
}

// The holder of every record with a pointer field: freeing the record drops what its fields kept alive.
template <typename Record>
struct ReleasingDelete {
    void operator()(Record* record) const {
        liveTextures().erase(record);
        ReleaseKeptSources<Record>()(record);
    }
};
template <typename Record>
using Holder = std::unique_ptr<Record, ReleasingDelete<Record>>;

// A value for an untyped pointer field: None, a capsule (the pointer it holds, under its own name) or an
// object of a module class holding one record (that record's address). A pointer into module memory (a
// module object, or a capsule the module made of one) comes with the extent a view of it may have: the
// plain value classes' whole value, nothing of any other class.
struct PointerArg {
    void* address = nullptr;
    py::object source;  // kept alive by the field; None for null
    std::size_t limit = 0;
    bool readOnly = false;
};

// A value for texInfo: None or a CompositorTexture (the head it holds or views).
struct TextureHeadArg {
    Zirk_CompositorTexture* head = nullptr;
    py::object source;
};

}  // namespace
}  // namespace ZirkPython

namespace pybind11 {
namespace detail {

template <>
struct type_caster<ZirkPython::PointerArg> {
    PYBIND11_TYPE_CASTER(ZirkPython::PointerArg, _("capsule"));

    bool load(handle source, bool) {
        if (!source) return false;
        if (source.is_none()) {
            value = {};
            return true;
        }
        if (PyCapsule_CheckExact(source.ptr())) {
            void* address = PyCapsule_GetPointer(source.ptr(), PyCapsule_GetName(source.ptr()));
            if (address == nullptr) {
                PyErr_Clear();
                throw std::runtime_error("Unable to extract capsule contents!");
            }
            ZirkPython::KeptSource guard;
            if (ZirkPython::GuardedCapsules::guardOf(source.ptr(), guard)) {
                value = {address, reinterpret_borrow<object>(guard.source), guard.limit, guard.readOnly};
            } else {
                value = {address, reinterpret_borrow<object>(source)};
            }
            return true;
        }
        const auto& types = all_type_info(Py_TYPE(source.ptr()));
        if (types.size() != 1) return false;
        // An object whose constructor never ran holds no record to point at.
        auto holder = reinterpret_cast<instance*>(source.ptr())->get_value_and_holder(types[0]);
        if (!holder || holder.value_ptr() == nullptr) return false;
        ZirkPython::KeptSource plain;
        const bool isPlain = ZirkPython::plainValueGuard(source, plain);
        value = {holder.value_ptr(), reinterpret_borrow<object>(source), isPlain ? plain.limit : 0,
                 isPlain && plain.readOnly};
        return true;
    }

    static handle cast(const ZirkPython::PointerArg& arg, return_value_policy, handle) {
        return arg.source ? arg.source.inc_ref() : none().inc_ref();
    }
};

template <>
struct type_caster<ZirkPython::TextureHeadArg> {
    PYBIND11_TYPE_CASTER(ZirkPython::TextureHeadArg,
                         _("Optional[") + make_caster<Zirk_CompositorTexture>::name + _("]"));

    bool load(handle source, bool) {
        if (!source) return false;
        if (source.is_none()) {
            value = {};
            return true;
        }
        make_caster<Zirk_CompositorTexture> head;
        if (!head.load(source, false)) return false;
        auto* address = static_cast<Zirk_CompositorTexture*>(head);
        if (address == nullptr) return false;
        value = {address, reinterpret_borrow<object>(source)};
        return true;
    }

    static handle cast(const ZirkPython::TextureHeadArg& arg, return_value_policy, handle) {
        return arg.source ? arg.source.inc_ref() : none().inc_ref();
    }
};

}  // namespace detail
}  // namespace pybind11

namespace ZirkPython {
namespace {

// Points field at what arg names, keeping its source alive unless that lies inside the record being
// written (an object holding itself would never be freed).
void storePointer(void*& field, const PointerArg& arg, const void* record, std::size_t recordSize) {
    const auto* target = static_cast<const char*>(arg.address);
    const auto* begin = static_cast<const char*>(record);
    const bool inside = target >= begin && target < begin + recordSize;
    if (inside) {
        KeptSources::drop(&field);
    } else {
        KeptSources::set(&field, KeptSource{arg.source.ptr(), arg.address, arg.limit, arg.readOnly});
    }
    field = arg.address;
}

// A pointer field as Python sees it: None or a new unnamed capsule. One that points into module memory
// carries the field's guard, so that a Buffer made from it can neither outlive that memory nor reach past
// it; one into the record itself (whose pointer fields no view may reach) guards nothing of it. A capsule
// from outside the module comes back as a plain capsule of its pointer.
py::object pointerValue(py::handle self, void* address, const void* field, const void* record,
                        std::size_t recordSize) {
    if (address == nullptr) return py::none();
    const auto* target = static_cast<const char*>(address);
    const auto* begin = static_cast<const char*>(record);
    if (target >= begin && target < begin + recordSize) {
        const KeptSource itself{self.ptr(), address, 0, false};
        return GuardedCapsules::make(address, &itself);
    }
    const KeptSource* entry = KeptSources::current(field, address);
    KeptSource guard;
    const bool outside = entry != nullptr && PyCapsule_CheckExact(entry->source) &&
                         !GuardedCapsules::guardOf(entry->source, guard);
    return GuardedCapsules::make(address, outside ? nullptr : entry);
}

void storeHead(Zirk_CompositorLayerEyeSubmitInfo& eye, const TextureHeadArg& arg) {
    KeptSources::set(&eye.texInfo, KeptSource{arg.source.ptr(), arg.head});
    eye.texInfo = arg.head;
}

void copyEye(Zirk_CompositorLayerEyeSubmitInfo& to, const Zirk_CompositorLayerEyeSubmitInfo& from) {
    KeptSources::copy(&from.texInfo, &to.texInfo);
    to = from;
}

py::object texInfoOf(py::handle self) {
    auto& eye = self.cast<Zirk_CompositorLayerEyeSubmitInfo&>();
    if (eye.texInfo == nullptr) return py::none();
    py::object assigned = KeptSources::sourceOf(&eye.texInfo);
    if (assigned) return assigned;
    return py::cast(eye.texInfo, py::return_value_policy::reference_internal, self);
}

template <typename Texture>
Holder<Texture> newTexture(int32_t graphicsAPI) {
    Holder<Texture> texture(new Texture{});
    texture->parent.graphicsAPI = graphicsAPI;
    liveTextures()[texture.get()] = graphicsAPI;
    return texture;
}

// An untyped pointer field of a texture record, read as None or a capsule.
template <typename Texture>
void defineTexturePointer(py::class_<Texture, Holder<Texture>>& cls, const char* name, void* Texture::*field,
                          const char* doc) {
    cls.def_property(
        name,
        [field](py::handle self) {
            const Texture& texture = self.cast<const Texture&>();
            return pointerValue(self, texture.*field, &(texture.*field), &texture, sizeof(Texture));
        },
        [field](Texture& texture, const PointerArg& arg) {
            storePointer(texture.*field, arg, &texture, sizeof(Texture));
        },
        doc);
}

template <typename Texture>
void defineParent(py::class_<Texture, Holder<Texture>>& cls) {
    cls.def_property_readonly(
        "parent", [](Texture& texture) -> Zirk_CompositorTexture& { return texture.parent; }, "Parent object");
}

Zirk_Pose defaultPose() {
    Zirk_Pose pose{};
    pose.orientation.w = 1.0f;
    return pose;
}

// The untyped pointer field of each kind of texture record, and what the C interface takes its value for.
struct TexturePointerField {
    int32_t graphicsAPI;
    const char* name;  // as the module spells it
    std::size_t offset;
    std::size_t recordSize;
    const char* expected;
};
const TexturePointerField texturePointerFields[] = {
    {Zirk_GraphicsAPI_DirectX, "DX11Texture.texture", offsetof(Zirk_DX11Texture, texture), sizeof(Zirk_DX11Texture),
     "a Direct3D 11 texture"},
    {Zirk_GraphicsAPI_OpenGL, "GLTexture.context", offsetof(Zirk_GLTexture, context), sizeof(Zirk_GLTexture),
     "an OpenGL context"},
    {Zirk_GraphicsAPI_Metal, "MetalTexture.texture", offsetof(Zirk_MetalTexture, texture),
     sizeof(Zirk_MetalTexture), "a Metal texture"},
};

// Whether a pointer field written by storePointer points into module memory: into its own record (kept
// without an entry), or at what a module object or a capsule guarding module memory gave it. The entry is
// only read, not dropped when stale: a submission changes no table. A value without an entry made for it
// was written from outside the module.
bool pointsIntoModule(const void* value, const void* field, const void* record, std::size_t recordSize) {
    if (value == nullptr) return false;
    const auto* target = static_cast<const char*>(value);
    const auto* begin = static_cast<const char*>(record);
    if (target >= begin && target < begin + recordSize) return true;
    const KeptSource* entry = KeptSources::find(field);
    if (entry == nullptr || entry->pointer != value) return false;
    // A guarded capsule passes on its guard's source, so a capsule left here is a plain one from outside or
    // one owning memory of the module.
    KeptSource guard;
    return !PyCapsule_CheckExact(entry->source) || GuardedCapsules::guardOf(entry->source, guard);
}

}  // namespace

bool submittableTexture(const Zirk_CompositorTexture* head) {
    if (head == nullptr) return true;
    auto found = liveTextures().find(head);
    return found != liveTextures().end() && found->second == head->graphicsAPI;
}

std::string modulePointerFault(const Zirk_CompositorTexture* head) {
    if (head == nullptr) return std::string();
    const auto* record = reinterpret_cast<const char*>(head);
    for (const TexturePointerField& pointer : texturePointerFields) {
        if (pointer.graphicsAPI != head->graphicsAPI) continue;
        const void* field = record + pointer.offset;
        const void* value = *static_cast<void* const*>(field);
        if (pointsIntoModule(value, field, record, pointer.recordSize))
            return std::string(pointer.name) + " points into a ulum object, not " + pointer.expected;
    }
    return std::string();
}

void bindCompositorLayerCreateInfo(py::module_& m) {
    using Record = Zirk_CompositorLayerCreateInfo;
    using LayerType = CompositorLayerTypeEnum::Value;
    using Alpha = AlphaModeEnum::Value;
    py::class_<Record> cls(m, "CompositorLayerCreateInfo",
                           "Struct used to define the settings for a compositor client.\n\n"
                           "Structure used to define the settings for a compositor client.");
    cls.def(py::init([](const LayerType& type, bool disableTimeWarp, const Alpha& alphaMode, bool disableFading,
                        bool disableDistortion) {
                return Record{type.val, disableTimeWarp, alphaMode.val, disableFading, disableDistortion};
            }),
            py::arg("type") = LayerType{Zirk_CompositorLayerType_Base}, py::arg("disableTimeWarp") = false,
            py::arg("alphaMode") = Alpha{Zirk_AlphaMode_Auto}, py::arg("disableFading") = false,
            py::arg("disableDistortion") = false)
        .def_property(
            "type", [](Record& r) -> LayerType& { return CompositorLayerTypeEnum::at(r.type); },
            [](Record& r, const LayerType& value) { r.type = value.val; },
            "The type (layer) upon which the client will draw")
        .def_readwrite("disableTimeWarp", &Record::disableTimeWarp,
                       "Setting to disable timewarp, e.g. if an overlay client is operating in screen space")
        .def_property(
            "alphaMode", [](Record& r) -> Alpha& { return AlphaModeEnum::at(r.alphaMode); },
            [](Record& r, const Alpha& value) { r.alphaMode = value.val; },
            "Setting about whether to use alpha sampling or not, e.g. for a base client")
        .def_readwrite("disableFading", &Record::disableFading,
                       "Setting to disable fading when the base layer is misbehaving, e.g. for a diagnostic client")
        .def_readwrite("disableDistortion", &Record::disableDistortion,
                       "Setting to disable a distortion pass, e.g. for a diagnostic client, or a client intending "
                       "to do its own distortion");
}

void bindCompositorLayer(py::module_& m) {
    using Record = Zirk_CompositorLayer;
    py::class_<Record> cls(m, "CompositorLayer",
                           "Struct used to store information about an existing compositor layer (after it is "
                           "created)\n\n"
                           "It exists primarily for future expandability.");
    cls.def(py::init([](int32_t layerId, const Zirk_Vec2i& idealResolutionPerEye) {
                return Record{layerId, idealResolutionPerEye};
            }),
            py::arg("layerId") = 0, py::arg("idealResolutionPerEye") = Zirk_Vec2i{0, 0})
        .def_readwrite("layerId", &Record::layerId,
                       "Uniquely identifies a layer created within an IZKLCompositor object")
        .def_readwrite("idealResolutionPerEye", &Record::idealResolutionPerEye,
                       "The optimal resolution for a submitted buffer on this layer (for a single eye).\n\n"
                       "\t\tClients are allowed to submit buffers of other resolutions; in particular,\n"
                       "\t\tthey can use a lower-resolution buffer to reduce their rendering overhead.");
}

void bindCompositorTexture(py::module_& m) {
    using Record = Zirk_CompositorTexture;
    using Api = GraphicsAPIEnum::Value;
    py::class_<Record> cls(m, "CompositorTexture", "Base class of API-specific texture classes");
    cls.def(py::init([](const Api& graphicsAPI) { return Record{graphicsAPI.val}; }),
            py::arg("graphicsAPI") = Api{Zirk_GraphicsAPI_DirectX})
        .def_property(
            "graphicsAPI", [](Record& r) -> Api& { return GraphicsAPIEnum::at(r.graphicsAPI); },
            [](Record& r, const Api& value) { r.graphicsAPI = value.val; },
            "If this is DirectX, this object must be a Zirk_DX11Texture\n"
            "If this is OpenGL, this object must be a Zirk_GLTexture\n"
            "This is automatically populated by the constructor of the texture record");
}

void bindTextureClasses(py::module_& m) {
    py::class_<Zirk_DX11Texture, Holder<Zirk_DX11Texture>> dx11(m, "DX11Texture",
                                                               "Struct used to submit a DirectX 11 texture");
    dx11.def(py::init([] { return newTexture<Zirk_DX11Texture>(Zirk_GraphicsAPI_DirectX); }));
    defineParent(dx11);
    defineTexturePointer(dx11, "texture", &Zirk_DX11Texture::texture, "This must point to a ID3D11Texture2D");

    py::class_<Zirk_GLTexture, Holder<Zirk_GLTexture>> gl(
        m, "GLTexture",
        "Struct used to submit an OpenGL texture\n\n"
        "The OpenGL context must be active on the thread that submits the texture.");
    gl.def(py::init([] { return newTexture<Zirk_GLTexture>(Zirk_GraphicsAPI_OpenGL); }));
    defineParent(gl);
    gl.def_readwrite("textureId", &Zirk_GLTexture::textureId,
                     "The opengl id of the texture, as returned by glGenTextures");
    defineTexturePointer(gl, "context", &Zirk_GLTexture::context,
                         "On mac, this is a CGLContextObj, otherwise this field is reserved and you must pass null");

    py::class_<Zirk_MetalTexture, Holder<Zirk_MetalTexture>> metal(
        m, "MetalTexture", "Struct used to submit a texture using the Apple Metal API");
    metal.def(py::init([] { return newTexture<Zirk_MetalTexture>(Zirk_GraphicsAPI_Metal); }));
    defineParent(metal);
    defineTexturePointer(metal, "texture", &Zirk_MetalTexture::texture,
                         "Pointer to an MTLTexture (which must have MTLTextureUsageShaderRead specified).");
}

void bindTextureBounds(py::module_& m) {
    using Record = Zirk_TextureBounds;
    py::class_<Record> cls(m, "TextureBounds",
                           "Struct to represent coordinates in normalized space\n\n"
                           "0 is left or top, 1 is bottom or right.");
    cls.def(py::init([](float left, float top, float right, float bottom) { return Record{left, top, right, bottom}; }),
            py::arg("left") = 0.0f, py::arg("top") = 0.0f, py::arg("right") = 0.0f, py::arg("bottom") = 0.0f)
        .def_readwrite("left", &Record::left)
        .def_readwrite("top", &Record::top)
        .def_readwrite("right", &Record::right)
        .def_readwrite("bottom", &Record::bottom);
    // Ordinary float equality field by field: a NaN makes them unequal, 0.0 equals -0.0.
    auto equal = [](const Record& a, const Record& b) {
        return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
    };
    cls.def("__eq__", equal, py::is_operator(), "Returns `True` if the two texture bounds are the same.")
        .def("__ne__", [equal](const Record& a, const Record& b) { return !equal(a, b); }, py::is_operator(),
             "Returns `True` if the two texture bounds are not the same.");
    keepIdentityHash(cls);
}

void bindCompositorLayerEyeSubmitInfo(py::module_& m) {
    using Record = Zirk_CompositorLayerEyeSubmitInfo;
    py::class_<Record, Holder<Record>> cls(
        m, "CompositorLayerEyeSubmitInfo",
        "Struct used to conglomerate the texture settings for a single eye, when submitting a given layer");
    cls.def(py::init([](const TextureHeadArg& texInfo, const Zirk_TextureBounds& bounds) {
                Holder<Record> eye(new Record{nullptr, bounds});
                storeHead(*eye, texInfo);
                return eye;
            }),
            py::arg("texInfo") = py::none(), py::arg("bounds") = Zirk_TextureBounds{0.0f, 0.0f, 0.0f, 0.0f})
        .def_property("texInfo", &texInfoOf,
                      [](Record& eye, const TextureHeadArg& texInfo) { storeHead(eye, texInfo); },
                      "Texture to submit for this eye\n"
                      "It may be null as long as the other eye's texture is not, so that each eye can be "
                      "submitted separately")
        .def_readwrite("bounds", &Record::bounds,
                       "The portion of the texture that is used to represent the eye (Eg. half of it if the "
                       "texture contains both eyes)");
}

void bindCompositorLayerSubmitInfo(py::module_& m) {
    using Record = Zirk_CompositorLayerSubmitInfo;
    using Eye = Zirk_CompositorLayerEyeSubmitInfo;
    py::class_<Record, Holder<Record>> cls(
        m, "CompositorLayerSubmitInfo", "Struct used to conglomerate the texture settings when submitting a given layer");
    auto make = [](int32_t layerId, const Zirk_Pose& pose, const Eye& left, const Eye& right) {
        Holder<Record> info(new Record{});
        info->layerId = layerId;
        info->pose = pose;
        copyEye(info->left, left);
        copyEye(info->right, right);
        return info;
    };
    const Eye noEye{nullptr, {0.0f, 0.0f, 0.0f, 0.0f}};
    cls.def(py::init(make), py::arg("layerId") = 0, py::arg("pose") = defaultPose(), py::arg("left") = noEye,
            py::arg("right") = noEye);
    cls.def_readwrite("layerId", &Record::layerId, "The layer ID as fetched from Zirk_CompositorLayer")
        .def_readwrite("pose", &Record::pose,
                       "The pose used to draw this layer, usually coming from Compositor_waitForRenderPose")
        .def_property(
            "left", [](Record& r) -> Eye& { return r.left; },
            [](Record& r, const Eye& eye) { copyEye(r.left, eye); }, "Information about the left eye")
        .def_property(
            "right", [](Record& r) -> Eye& { return r.right; },
            [](Record& r, const Eye& eye) { copyEye(r.right, eye); }, "Information about the right eye");
}

void bindAdapterId(py::module_& m) {
    using Record = Zirk_AdapterId;
    py::class_<Record> cls(m, "AdapterId", "Struct used to identify a GPU adapter (Windows only)");
    cls.def(py::init([](uint32_t lowPart, int32_t highPart) { return Record{lowPart, highPart}; }),
            py::arg("lowPart") = 0u, py::arg("highPart") = 0)
        .def_readwrite("lowPart", &Record::lowPart,
                       "On windows, this together with `highPart` forms a LUID structure")
        .def_readwrite("highPart", &Record::highPart,
                       "On windows, this together with `lowPart` forms a LUID structure");
}

}  // namespace ZirkPython
