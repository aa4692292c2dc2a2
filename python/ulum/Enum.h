// Enum classes of the ulum module, made over py::class_ rather than py::enum_: the module's enums compare
// only with their own kind (or None), convert to an integer only through int(), name members by value in
// their text form and pickle through a one-element state tuple, none of which py::enum_ does alike in
// every binding library version the module is built with.
//
// Every public enum is a typedef of int32_t, so each enum gets a C++ type of its own, EnumValue<Tag>, for
// the binding library's type registry. Later registrations use the aliases at the end of this file:
//   - a module function returns an ErrorCode as `ErrorCodeEnum::Value{code}` (a new object per call);
//   - an enum parameter is taken as `const LogLevelEnum::Value&` (None and every other type are refused)
//     and its native value read from `.val`;
//   - an enum-typed record field is shown as a view with `AlphaModeEnum::at(record.alphaMode)` under the
//     reference_internal policy, so that the object read keeps the record alive and sees later changes;
//   - from a py::handle, make() and valueOf() convert in either direction, and isMember() tells a named
//     member (whose value must never change) from an object of the caller's own.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ZirkPython {

// Each enum's table of its members, which Enum notes as it registers the class.
void noteEnumMemberTable(PyObject** table);

// Lets go of every table noted: a definition that failed leaves its classes to be freed, which the members
// the tables hold would keep alive. Every table noted is that definition's own: an import during a
// definition is refused before it makes anything (Module.cpp).
void releaseEnumMemberTables();

template <typename Tag>
struct EnumValue {
    int32_t val;  // 0 in an object made by __new__ alone, as unpickling makes one before __setstate__
};

template <typename Tag>
class Enum {
public:
    using Value = EnumValue<Tag>;
    static_assert(std::is_standard_layout<Value>::value && sizeof(Value) == sizeof(int32_t),
                  "an enum value must overlay an int32_t record field exactly");

    // Registers the class with its standard methods. Members follow through member(), then, for the flag
    // sets, the operators through capabilityOperators().
    Enum(pybind11::module_& m, const char* name, const char* doc) : cls_(m, name, doc) {
        namespace py = pybind11;
        Registry& reg = registry();
        reg.name = name;
        reg.members.clear();  // those of a definition that failed
        reg.entries = py::dict().release().ptr();  // kept as long as the class (see releaseEnumMemberTables)
        noteEnumMemberTable(&reg.entries);

        cls_.def("__repr__", [](const Value& self) { return textOf(self.val); });
        cls_.def_property_readonly_static("__members__", [](py::object) {
            py::dict copy;
            for (auto item : py::reinterpret_borrow<py::dict>(registry().entries)) copy[item.first] = item.second;
            return copy;
        });
        cls_.def(py::init([](int32_t value) { return Value{value}; }));
        cls_.def("__int__", [](const Value& self) { return self.val; });
#if PY_MAJOR_VERSION < 3
        cls_.def("__long__", [](const Value& self) { return self.val; });
#endif
        // Not operators: a mismatched operand raises TypeError instead of falling back to identity.
        cls_.def("__eq__", [](const Value& self, const Value* other) { return other && other->val == self.val; });
        cls_.def("__ne__", [](const Value& self, const Value* other) { return !other || other->val != self.val; });
        cls_.def("__hash__", [](const Value& self) { return self.val; });
        cls_.def("__getstate__", [](const Value& self) { return py::make_tuple(self.val); });
        // Not through the binding library: it treats every function named __setstate__ as a constructor,
        // which it skips for an object already constructed.
        PyObject* setter = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls_.ptr()), &setStateMethod);
        if (setter == nullptr) throw py::error_already_set();
        cls_.attr("__setstate__") = py::reinterpret_steal<py::object>(setter);
#if PY_MAJOR_VERSION < 3
        // Python 2 refuses the binding library's __new__ for its classes ("is not safe"), and with it the
        // __new__-then-__setstate__ path of pickle protocol 2 and of the copy module. Rebuilding through the
        // constructor keeps pickling and copying working there.
        cls_.def("__reduce__", [](py::object self) {
            return py::make_tuple(py::type::handle_of(self), py::make_tuple(self.cast<const Value&>().val));
        });
#endif
    }

    Enum& member(const char* name, int32_t value) {
        namespace py = pybind11;
        Registry& reg = registry();
        py::object object = make(value);
        py::setattr(cls_, name, object);
        py::reinterpret_borrow<py::dict>(reg.entries)[py::str(name)] = object;
        reg.members.emplace_back(name, value);
        return *this;
    }

    // Union (+), removal (-) and containment (in) of a flag set, on the whole 32-bit values.
    Enum& capabilityOperators(const char* containsDoc) {
        namespace py = pybind11;
        cls_.def(
            "__add__", [](const Value& a, const Value& b) { return Value{a.val | b.val}; }, py::is_operator(),
            "Returns the union of two capabilities `cap1` and `cap2`.");
        cls_.def(
            "__sub__", [](const Value& a, const Value& b) { return Value{a.val & ~b.val}; }, py::is_operator(),
            "Returns the capability `cap2` but with `cap1` removed.");
        cls_.def(
            "__contains__", [](const Value& a, const Value& b) { return (a.val & b.val) == b.val; },
            py::is_operator(), containsDoc);
        return *this;
    }

    // A new object of the enum owning value.
    static pybind11::object make(int32_t value) { return pybind11::cast(Value{value}); }

    // The value held by an object of this enum; pybind11::cast_error for anything else, None included.
    static int32_t valueOf(pybind11::handle object) { return object.cast<const Value&>().val; }

    // True only for the member objects themselves, not for other objects holding a member's value.
    static bool isMember(pybind11::handle object) {
        for (auto item : pybind11::reinterpret_borrow<pybind11::dict>(registry().entries)) {
            if (item.second.ptr() == object.ptr()) return true;
        }
        return false;
    }

    // A record's enum field seen as an object of this enum, for properties that return views.
    static Value& at(int32_t& field) { return *reinterpret_cast<Value*>(&field); }

    // "<Enum>.<member>" for the first member holding value, "<Enum>.???" when none does.
    static std::string textOf(int32_t value) {
        const Registry& reg = registry();
        for (const auto& member : reg.members) {
            if (member.second == value) return reg.name + "." + member.first;
        }
        return reg.name + ".???";
    }

private:
    // Gives an object the value held first in state. Unpickling calls it on an object made by __new__ alone,
    // which it completes as the constructor would; on any other object it replaces the value, except on a
    // member, whose value every user of the enum shares.
    static void setState(pybind11::handle self,  // an object of the class, as the descriptor checks
                         const pybind11::tuple& state) {
        namespace py = pybind11;
        py::detail::type_info* info = py::detail::get_type_info(typeid(Value));
        int32_t value = 0;
        try {
            value = state[0].cast<int32_t>();
        } catch (const py::cast_error&) {
            throw py::type_error("__setstate__ needs a state whose first element is a 32-bit integer");
        }
        if (isMember(self)) throw py::value_error(textOf(valueOf(self)) + " is a member and keeps its value");
        auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
        py::detail::value_and_holder slot = instance->get_value_and_holder(info);
        if (slot.instance_registered()) {
            slot.value_ptr<Value>()->val = value;
            return;
        }
        // A method called earlier may have given the object its zero-filled value already.
        if (slot.value_ptr() == nullptr) slot.value_ptr() = new Value{value};
        slot.value_ptr<Value>()->val = value;
        info->init_instance(instance, nullptr);  // registers the object and lets it own the value
    }

    static PyObject* setStateEntry(PyObject* self, PyObject* args) {
        namespace py = pybind11;
        try {
            PyObject* state = nullptr;
            if (!PyArg_ParseTuple(args, "O!:__setstate__", &PyTuple_Type, &state)) return nullptr;
            setState(self, py::reinterpret_borrow<py::tuple>(state));
            Py_RETURN_NONE;
        } catch (py::error_already_set& error) {
            error.restore();
        } catch (py::builtin_exception& error) {
            error.set_error();
        } catch (const std::exception& error) {
            PyErr_SetString(PyExc_RuntimeError, error.what());
        }
        return nullptr;
    }

    static PyMethodDef setStateMethod;

    struct Registry {
        std::string name;
        PyObject* entries = nullptr;  // name -> member object, in registration order
        std::vector<std::pair<std::string, int32_t>> members;
    };

    // Never destroyed: the enum classes and their members live until the interpreter ends, and tearing
    // down Python references after that would touch a finalised interpreter.
    static Registry& registry() {
        static Registry* const reg = new Registry;
        return *reg;
    }

    pybind11::class_<Value> cls_;
};

template <typename Tag>
PyMethodDef Enum<Tag>::setStateMethod = {"__setstate__", &Enum<Tag>::setStateEntry, METH_VARARGS,
                                         "__setstate__(self, state: tuple) -> None"};

namespace EnumTags {
struct ClientCapabilities;
struct ErrorCode;
struct CompositorLayerType;
struct LogLevel;
struct Eye;
struct GraphicsAPI;
struct AlphaMode;
struct ResearchCapabilities;
struct ImageType;
}  // namespace EnumTags

using ClientCapabilitiesEnum = Enum<EnumTags::ClientCapabilities>;
using ErrorCodeEnum = Enum<EnumTags::ErrorCode>;
using CompositorLayerTypeEnum = Enum<EnumTags::CompositorLayerType>;
using LogLevelEnum = Enum<EnumTags::LogLevel>;
using EyeEnum = Enum<EnumTags::Eye>;
using GraphicsAPIEnum = Enum<EnumTags::GraphicsAPI>;
using AlphaModeEnum = Enum<EnumTags::AlphaMode>;
using ResearchCapabilitiesEnum = Enum<EnumTags::ResearchCapabilities>;
using ImageTypeEnum = Enum<EnumTags::ImageType>;

}  // namespace ZirkPython
