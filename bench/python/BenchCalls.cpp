// bench_calls: a Python module for bench_binding only, never installed. Its one function has the shape of
// the ulum module functions that read into records (a handle object and two record objects taken by
// reference, a new small object returned) and does nothing, so a call of it costs what the binding
// library's call path costs: argument conversion, the call, and making the result object.
#include <pybind11/pybind11.h>

#include <cstdint>

namespace py = pybind11;

namespace {

// Stand-ins of the same sizes as the ulum classes they mirror: a one-pointer handle holder, a gaze
// vector record and an error code.
struct Handle {
    void* val = nullptr;
};

struct Record {
    std::uint64_t id = 0;
    std::uint64_t timestamp = 0;
    float x = 0;
    float y = 0;
    float z = 0;
};

struct Code {
    std::int32_t val = 0;
};

}  // namespace

PYBIND11_MODULE(bench_calls, m) {
    m.doc() = "Benchmark-only module: a do-nothing function of the shape of the ulum record reads";
    py::class_<Handle>(m, "Handle").def(py::init<>());
    py::class_<Record>(m, "Record").def(py::init<>());
    py::class_<Code>(m, "Code").def(py::init<>()).def("__int__", [](const Code& self) { return self.val; });
    m.def("noop", [](Handle&, Record&, Record&) { return Code{0}; },
          "Takes a Handle and two Records and returns a new Code of value 0");
}
