#include "KeepAlive.h"

#include <map>
#include <vector>

namespace py = pybind11;

namespace ZirkPython {
namespace {

// Ordered by address, so that the fields of one record are found as a range.
std::map<const void*, KeptSource>& table() {
    static auto* const entries = new std::map<const void*, KeptSource>;
    return *entries;
}

}  // namespace

const KeptSource* KeptSources::find(const void* field) {
    auto found = table().find(field);
    return found == table().end() ? nullptr : &found->second;
}

const KeptSource* KeptSources::current(const void* field, const void* value) {
    const KeptSource* entry = find(field);
    if (entry != nullptr && entry->pointer != value) {
        drop(field);
        return nullptr;
    }
    return entry;
}

py::object KeptSources::sourceOf(const void* field) {
    const KeptSource* entry = find(field);
    if (entry == nullptr) return py::object();
    return py::reinterpret_borrow<py::object>(entry->source);
}

void KeptSources::set(const void* field, KeptSource entry) {
    // Taken before the old entry goes: the new source may be the old one, held by nothing else.
    Py_XINCREF(entry.source);
    PyObject* previous = nullptr;
    auto& entries = table();
    auto found = entries.find(field);
    if (found != entries.end()) {
        previous = found->second.source;
        entries.erase(found);
    }
    if (entry.source != nullptr) entries[field] = entry;
    Py_XDECREF(previous);
}

void KeptSources::drop(const void* field) {
    set(field, KeptSource{});
}

void KeptSources::copy(const void* from, const void* to) {
    if (from == to) return;
    const KeptSource* entry = find(from);
    set(to, entry == nullptr ? KeptSource{} : *entry);
}

void KeptSources::releaseRange(const void* begin, std::size_t size) {
    auto& entries = table();
    const auto* end = static_cast<const char*>(begin) + size;
    std::vector<PyObject*> released;
    auto it = entries.lower_bound(begin);
    while (it != entries.end() && static_cast<const char*>(it->first) < end) {
        released.push_back(it->second.source);
        it = entries.erase(it);
    }
    for (PyObject* source : released) Py_DECREF(source);
}

}  // namespace ZirkPython
