// The tracking data classes and the matrix and projection classes.
#include <cstdint>

#include "Bindings.h"
#include "ClassSupport.h"
#include "ValueClasses.h"

namespace py = pybind11;

// Global and file-local, beside the record operators of ValueClasses.h, so that textOf finds them.
static std::ostream& operator<<(std::ostream& out, const Zirk_Ray& ray) {
    // The origin and direction are written by the Vec3 operator declared in ValueClasses.h, so
    // each appears as a whole nested text form inside the Ray's own, separated by a comma and a
    // space.
    return ZirkPython::writeTextForm(out, "Ray", [&](std::ostream& o) { o << ray.origin << ", " << ray.direction; });
}

// Labelled fields run into each other: no separator stands between a value and the next label.
static std::ostream& operator<<(std::ostream& out, const Zirk_Pose& pose) {
    // Each nested record, the quaternion and every vector, is written through its own global
    // operator, so it comes out as a complete nested text form. The id and timestamp are written
    // as plain unsigned integers.
    return ZirkPython::writeTextForm(out, "Pose", [&](std::ostream& o) {
        o << "id: " << pose.id << "timestamp: " << pose.timestamp << "orientation: " << pose.orientation
          << "angularVelocity: " << pose.angularVelocity << "angularAcceleration: " << pose.angularAcceleration
          << "position: " << pose.position << "standingPosition: " << pose.standingPosition
          << "velocity: " << pose.velocity << "acceleration: " << pose.acceleration;
    });
}

// Same layout as the Pose form: an id, a timestamp, then the nested Vec3 text form of the gaze
// direction.
static std::ostream& operator<<(std::ostream& out, const Zirk_GazeVector& gaze) {
    return ZirkPython::writeTextForm(out, "GazeVector", [&](std::ostream& o) {
        o << "id: " << gaze.id << "timestamp: " << gaze.timestamp << "vector: " << gaze.vector;
    });
}

// The ray field goes through the Ray operator above, so the text nests three levels deep: this
// record, the Ray, and its two Vec3 forms. This function is not a template, so the Ray operator is
// looked up where it is defined, and it must stay declared before this one.
static std::ostream& operator<<(std::ostream& out, const Zirk_GazeConvergenceData& data) {
    return ZirkPython::writeTextForm(out, "GazeConvergenceData", [&](std::ostream& o) {
        o << "id: " << data.id << "timestamp: " << data.timestamp << "ray: " << data.ray
          << "distance: " << data.distance << "pupilDilation: " << data.pupilDilation
          << "attention: " << data.attention;
    });
}

static std::ostream& operator<<(std::ostream& out, const Zirk_ProjectionParams& params) {
    return ZirkPython::writeTextForm(out, "ProjectionParams", [&](std::ostream& o) {
        o << "left: " << params.left << "right: " << params.right << "top: " << params.top
          << "bottom: " << params.bottom;
    });
}

namespace ZirkPython {

namespace {

// Plain floating-point equality, component by component: a NaN makes rays unequal and 0.0 equals -0.0.
bool equal(const Zirk_Vec3& a, const Zirk_Vec3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
// Both __eq__ and __ne__ of Ray go through this function, and != is its exact negation. A ray
// holding a NaN is therefore unequal to itself, and != on it returns True.
bool equal(const Zirk_Ray& a, const Zirk_Ray& b) {
    return equal(a.origin, b.origin) && equal(a.direction, b.direction);
}

// The matrix is served as four rows of four floats. The held-value buffer of ClassSupport.h finds the
// record and fills a flat view; only the dimensions differ here. A Fortran-ordered request is refused,
// since the rows are contiguous and the columns are not.
using Matrix = Obj<Zirk_Matrix44>;
// The buffer describes exactly 16 floats of the holder. An extra member or padding in the holder
// would make that flat view wrong, so compilation stops instead.
static_assert(sizeof(Matrix) == 16 * sizeof(float), "the holder must be exactly the matrix");

// Installed as the type's get-buffer function in bindMatrix44. It refuses column-major requests
// and lets the shared held-value routine fill a flat view of 16 floats. When the caller asked for
// a shape, it then reshapes that view to 4 by 4.
int getMatrixBuffer(PyObject* object, Py_buffer* view, int flags) {
    // These arrays are static because each view keeps pointing at them after this function
    // returns, and every view of every matrix shares them. The row stride is 16 bytes and the
    // column stride 4, so element [2][1] sits 2*16 + 1*4 = 36 bytes from the start.
    static Py_ssize_t shape[2] = {4, 4};
    static Py_ssize_t strides[2] = {4 * sizeof(float), sizeof(float)};
    // The whole flag group is compared, not a single bit, so a C-contiguous or any-contiguous
    // request still passes. Only a request that insists on column order is refused.
    if (view != nullptr && (flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS) {
        // A failing get-buffer must leave obj null and set an exception before it returns -1.
        view->obj = nullptr;
        PyErr_SetString(PyExc_BufferError, "Matrix44 is stored row by row, not column by column");
        return -1;
    }
    const int result = support::getHeldValueBuffer<Matrix, float>(object, view, flags);
    // Without PyBUF_ND the caller asked for no shape, so the flat one-dimensional view from the
    // shared routine is kept as it is.
    if (result == 0 && (flags & PyBUF_ND) == PyBUF_ND) {
        view->ndim = 2;
        view->shape = shape;
        // Without PyBUF_STRIDES the caller reads the shape in C order, which the row-by-row
        // storage already matches, so no strides are needed.
        if ((flags & PyBUF_STRIDES) == PyBUF_STRIDES) view->strides = strides;
    }
    return result;
}

}  // namespace

void bindRay(py::module_& m) {
    // def_readwrite on a record-typed field returns the nested Vec3 tied to this Ray, so
    // ray.origin.x = 1 changes the ray itself. Assigning a whole Vec3 copies it in.
    py::class_<Zirk_Ray> cls(m, "Ray",
                             "Struct to represent a Ray\n\n"
                             "Stores the start point and direction of a Ray");
    // The default values are converted to Python objects when this constructor is defined, so Vec3
    // must already be registered when bindRay runs. The defaults give a ray from the origin along
    // +z.
    cls.def(py::init([](const Zirk_Vec3& origin, const Zirk_Vec3& direction) { return Zirk_Ray{origin, direction}; }),
            py::arg("origin") = Zirk_Vec3{0.0f, 0.0f, 0.0f}, py::arg("direction") = Zirk_Vec3{0.0f, 0.0f, 1.0f})
        .def_readwrite("origin", &Zirk_Ray::origin, "The start point of the Ray")
        .def_readwrite("direction", &Zirk_Ray::direction, "The direction of the Ray")
        .def("__eq__", [](const Zirk_Ray& a, const Zirk_Ray& b) { return equal(a, b); }, py::is_operator(),
             "Returns `True` if the two rays are the same.")
        .def("__ne__", [](const Zirk_Ray& a, const Zirk_Ray& b) { return !equal(a, b); }, py::is_operator(),
             "Returns `True` if the two rays are note the same.")
        .def("__repr__", &textOf<Zirk_Ray>, "Returns a string representation of the ray.");
    keepIdentityHash(cls);
}

void bindPose(py::module_& m) {
    // No __eq__ is defined here, so two Pose objects compare by identity even when every field is
    // equal.
    py::class_<Zirk_Pose> cls(
        m, "Pose",
        "Struct to represent a combination of position and orientation of Zirk Headset\n\n"
        "Combines the position and orientation of the headset in 3D space, together called the pose. "
        "It may later carry acceleration information as well, and serve for controllers too.");
    // One C++ value serves as the default of six arguments. Each default is converted to its own
    // Python object when the constructor is defined.
    const Zirk_Vec3 zero{0.0f, 0.0f, 0.0f};
    // The default orientation (0, 0, 0, 1) is the identity quaternion, with w last as in the
    // Quaternion constructor. Quaternion and Vec3 must already be registered for these defaults to
    // convert.
    cls.def(py::init([](uint64_t id, uint64_t timestamp, const Zirk_Quaternion& orientation,
                        const Zirk_Vec3& angularVelocity, const Zirk_Vec3& angularAcceleration,
                        const Zirk_Vec3& position, const Zirk_Vec3& standingPosition, const Zirk_Vec3& velocity,
                        const Zirk_Vec3& acceleration) {
                // The braced list fills Zirk_Pose in its declaration order, so the argument order
                // must match the record's field order. A mismatch silently swaps fields of the
                // same type.
                return Zirk_Pose{id,       timestamp,        orientation, angularVelocity, angularAcceleration,
                                 position, standingPosition, velocity,    acceleration};
            }),
            py::arg("id") = uint64_t{0}, py::arg("timestamp") = uint64_t{0},
            py::arg("orientation") = Zirk_Quaternion{0.0f, 0.0f, 0.0f, 1.0f}, py::arg("angularVelocity") = zero,
            py::arg("angularAcceleration") = zero, py::arg("position") = zero,
            py::arg("standingPosition") = zero, py::arg("velocity") = zero, py::arg("acceleration") = zero)
        .def_readwrite("id", &Zirk_Pose::id,
                       "Incremental counter which tells if the coord captured is a fresh value at a given frame")
        .def_readwrite("timestamp", &Zirk_Pose::timestamp,
                       "The time at which the pose was captured, in microseconds since an unspecified epoch")
        .def_readwrite("orientation", &Zirk_Pose::orientation,
                       "The Quaternion which represents the orientation of the head")
        .def_readwrite("angularVelocity", &Zirk_Pose::angularVelocity, "The angular velocity of the head")
        .def_readwrite("angularAcceleration", &Zirk_Pose::angularAcceleration, "The angular acceleration of the head")
        .def_readwrite("position", &Zirk_Pose::position,
                       "The position of headset in 3D space. Tares to (0, 0, 0). Use for sitting applications")
        .def_readwrite("standingPosition", &Zirk_Pose::standingPosition,
                       "The position of headset including offset for camera location. Will not tare to zero. "
                       "Use for standing applications")
        .def_readwrite("velocity", &Zirk_Pose::velocity, "The velocity of headset in 3D space")
        .def_readwrite("acceleration", &Zirk_Pose::acceleration, "The acceleration of headset in 3D space")
        .def("__repr__", &textOf<Zirk_Pose>, "Returns a string representation of the pose.");
}

void bindGazeVector(py::module_& m) {
    py::class_<Zirk_GazeVector> cls(
        m, "GazeVector",
        "Struct to represent a unit vector out from the eye center along which that eye is looking\n\n"
        "The vector is in eye-relative coordinates: it is not affected by the position or orientation of the "
        "headset, and gives the absolute orientation of the eye's gaze.");
    // The default vector points along +z, the same direction as the default Ray.
    cls.def(py::init([](uint64_t id, uint64_t timestamp, const Zirk_Vec3& vector) {
                return Zirk_GazeVector{id, timestamp, vector};
            }),
            py::arg("id") = uint64_t{0}, py::arg("timestamp") = uint64_t{0},
            py::arg("vector") = Zirk_Vec3{0.0f, 0.0f, 1.0f})
        .def_readwrite("id", &Zirk_GazeVector::id,
                       "Incremental counter which tells if the convergence data is a fresh value at a given frame")
        .def_readwrite("timestamp", &Zirk_GazeVector::timestamp,
                       "The time at which the gaze data was captured, in microseconds since an unspecified epoch")
        .def_readwrite("vector", &Zirk_GazeVector::vector, "Directional veector of the gaze")
        .def("__repr__", &textOf<Zirk_GazeVector>, "Returns a string representation of the gaze.");
}

void bindGazeConvergenceData(py::module_& m) {
    using Data = Zirk_GazeConvergenceData;
    // The default ray is a Ray object, so bindRay, and through it Vec3, must run before this
    // function.
    py::class_<Data> cls(m, "GazeConvergenceData",
                         "Struct to represent the vector pointing where the user is looking at.\n\n"
                         "Starting from the centre of the user's head in world space, the vector can be used to "
                         "approximate the point that the user is looking at.");
    // distance and pupilDilation are narrowed to 32-bit floats on the way in. A distance of 0.1 is
    // stored as about 0.100000001, and reading it back gives that value, not 0.1.
    cls.def(py::init([](uint64_t id, uint64_t timestamp, const Zirk_Ray& ray, float distance, float pupilDilation,
                        bool attention) { return Data{id, timestamp, ray, distance, pupilDilation, attention}; }),
            py::arg("id") = uint64_t{0}, py::arg("timestamp") = uint64_t{0},
            py::arg("ray") = Zirk_Ray{{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}}, py::arg("distance") = 0.0f,
            py::arg("pupilDilation") = 0.0f, py::arg("attention") = false)
        .def_readwrite("id", &Data::id,
                       "Incremental counter which tells if the convergence data is a fresh value at a given frame")
        .def_readwrite("timestamp", &Data::timestamp,
                       "The time at which the convergence data was captured, in microseconds since an "
                       "unspecified epoch")
        .def_readwrite("ray", &Data::ray, "The ray pointing towards the expected convergence point")
        .def_readwrite("distance", &Data::distance,
                       "The expected distance to the convergence point, Range: 0 to Infinity")
        .def_readwrite("pupilDilation", &Data::pupilDilation,
                       "Pupil dilation is given as a ratio relative to a baseline. 1 means average. "
                       "Range: 0 to Infinity")
        .def_readwrite("attention", &Data::attention,
                       "True if the user is looking at something (fixation or pursuit), rather than saccading "
                       "between objects. This could be used to suppress eye input during large eye motions")
        .def("__repr__", &textOf<Data>, "Returns a string representation of the gaze convergence data.");
}

void bindMatrix44(py::module_& m) {
    py::class_<Matrix> cls(m, "Matrix44", py::buffer_protocol(),
                           "Struct to hold a rectangular array\n\n"
                           "Implements the buffer protocol, so it can be converted to a numpy array without "
                           "copying its elements, e.g.:\n"
                           "    matrix = zirk.ulum.Matrix44()\n"
                           "    array = numpy.array(matrix, copy=False)");
    // Only a default constructor is offered. The elements are reached through the buffer, for
    // example as the numpy array from the docstring, which shares the matrix's memory.
    cls.def(py::init<>());
    // py::buffer_protocol() makes the binding library give the type a buffer table. Its get-buffer
    // entry is replaced here, after the class exists, so getMatrixBuffer serves every request.
    PyBufferProcs* procs = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_as_buffer;
    procs->bf_getbuffer = &getMatrixBuffer;
    // With no release function, releasing a view frees nothing. That suits the shape and strides,
    // which are static and shared by all views.
    procs->bf_releasebuffer = nullptr;
}

void bindProjectionParams(py::module_& m) {
    using Params = Zirk_ProjectionParams;
    // ProjectionParams has no __eq__ either, so two instances compare by identity.
    py::class_<Params> cls(m, "ProjectionParams",
                           "Struct holding information about projection fustum planes\n\n"
                           "The values are given for a depth of 1: multiply them by the distance of the near "
                           "clipping plane to get the values to use.");
    // The defaults describe a frustum with half-width and half-height 1 at depth 1. For a near
    // plane at 0.1, the values to use become -0.1, 0.1, 0.1 and -0.1.
    cls.def(py::init([](float left, float right, float top, float bottom) {
                return Params{left, right, top, bottom};
            }),
            py::arg("left") = -1.0f, py::arg("right") = 1.0f, py::arg("top") = 1.0f, py::arg("bottom") = -1.0f)
        .def_readwrite("left", &Params::left, "Left side (low-X)")
        .def_readwrite("right", &Params::right, "Right side (high-X)")
        .def_readwrite("top", &Params::top, "Top (high-Y)")
        .def_readwrite("bottom", &Params::bottom, "Bottom (low-Y)")
        .def("__repr__", &textOf<Params>, "Returns a string representation of the projection params.");
}

}  // namespace ZirkPython
