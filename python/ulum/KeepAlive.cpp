/*
 * Keeps the objects that pointer fields borrow from alive in one table keyed by field address, and
 * makes the capsules that carry such a guard. set, drop and the range functions erase entries
 * before releasing any source. Capsules from make and owning carry a CapsuleGuard context freed by
 * releaseCapsuleGuard. guardOf recognises them by that destructor, so a field set from one keeps
 * the same source and limits.
 */
#include "KeepAlive.h"

#include <map>
#include <stdexcept>
#include <vector>

namespace py = pybind11;

namespace ZirkPython {
namespace {

// Ordered by address, so that the fields of one record are found as a range.
std::map<const void*, KeptSource>& table() {
    // Allocated with new and never deleted, so no destructor of the map ever runs.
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
    // The field was rewritten outside the module: an entry made for pointer 0x1000 while the field
    // now holds 0x2000 is dropped and null returned.
    if (entry != nullptr && entry->pointer != value) {
        drop(field);
        return nullptr;
    }
    return entry;
}

py::object KeptSources::sourceOf(const void* field) {
    const KeptSource* entry = find(field);
    if (entry == nullptr) return py::object();
    // Borrowing the table's reference yields a new strong one, so the object stays valid after the
    // entry goes.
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
        // Erased before the old source is released, so code run by that release sees the table
        // without it.
        entries.erase(found);
    }
    // A null source is never stored, so every stored source is a strong reference and may be
    // released with Py_DECREF.
    if (entry.source != nullptr) entries[field] = entry;
    Py_XDECREF(previous);
}

void KeptSources::drop(const void* field) {
    set(field, KeptSource{});
}

void KeptSources::copy(const void* from, const void* to) {
    if (from == to) return;
    // set receives a copy of *entry before it erases anything, so the pointer find returned need
    // not outlive the call.
    const KeptSource* entry = find(from);
    set(to, entry == nullptr ? KeptSource{} : *entry);
}

void KeptSources::releaseRange(const void* begin, std::size_t size) {
    auto& entries = table();
    // The range is half-open: for a record at 0x100 of 16 bytes, fields at 0x100 to 0x10F are
    // released and one at 0x110 is kept.
    const auto* end = static_cast<const char*>(begin) + size;
    std::vector<PyObject*> released;
    // The map is ordered by address, so lower_bound gives the first field at or after begin.
    auto it = entries.lower_bound(begin);
    while (it != entries.end() && static_cast<const char*>(it->first) < end) {
        released.push_back(it->second.source);
        it = entries.erase(it);
    }
    // Decrements come only after every erase, since freeing an object may change the table and
    // invalidate the iterator.
    for (PyObject* source : released) Py_DECREF(source);
}

void KeptSources::dropStale(const void* begin, std::size_t size) {
    auto& entries = table();
    const auto* end = static_cast<const char*>(begin) + size;
    std::vector<PyObject*> released;
    auto it = entries.lower_bound(begin);
    while (it != entries.end() && static_cast<const char*>(it->first) < end) {
        // Reads the pointer now stored at the key's address, so every key in the range must be a
        // pointer field inside live memory.
        if (*static_cast<const void* const*>(it->first) != it->second.pointer) {
            released.push_back(it->second.source);
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
    for (PyObject* source : released) Py_DECREF(source);
}

std::vector<py::object> KeptSources::sourcesIn(const void* begin, std::size_t size) {
    auto& entries = table();
    const auto* end = static_cast<const char*>(begin) + size;
    std::vector<py::object> sources;
    for (auto it = entries.lower_bound(begin); it != entries.end() && static_cast<const char*>(it->first) < end; ++it)
        sources.push_back(py::reinterpret_borrow<py::object>(it->second.source));
    return sources;
}

namespace {

// Every capsule the module hands out is made here. A capsule that cannot be made is the module's own
// failure, reported as such rather than as the interpreter's allocation error.
py::object newCapsule(void* pointer, PyCapsule_Destructor destructor) {
    PyObject* capsule = PyCapsule_New(pointer, nullptr, destructor);
    if (capsule == nullptr) {
        // Cleared so that the failure is reported only by the C++ exception below.
        PyErr_Clear();
        throw std::runtime_error("Could not allocate capsule object!");
    }
    return py::reinterpret_steal<py::object>(capsule);
}

// The context of a guarded capsule. `source` is a strong reference, or null when the capsule owns the
// memory itself (`owned`).
struct CapsuleGuard {
    PyObject* source;
    const void* pointer;
    std::size_t limit;
    bool readOnly;
    // Equal to pointer for a capsule of owning(), null otherwise; freed with the capsule.
    unsigned char* owned;
};

void releaseCapsuleGuard(PyObject* capsule) {
    auto* guard = static_cast<CapsuleGuard*>(PyCapsule_GetContext(capsule));
    // A capsule destroyed before capsuleWith set its context has none, and its guard is still the
    // caller's to free.
    if (guard == nullptr) {
        PyErr_Clear();
        return;
    }
    PyObject* source = guard->source;
    delete[] guard->owned;
    delete guard;
    // Released last, after the guard is gone, since freeing the source may run arbitrary code.
    Py_XDECREF(source);
}

py::object capsuleWith(void* pointer, std::unique_ptr<CapsuleGuard> guard) {
    py::object capsule = newCapsule(pointer, &releaseCapsuleGuard);
    if (PyCapsule_SetContext(capsule.ptr(), guard.get()) != 0) throw py::error_already_set();
    // The capsule owns the guard only once the context is set; if that fails, unique_ptr frees it.
    guard.release();
    return capsule;
}

}  // namespace

py::object GuardedCapsules::make(void* pointer, const KeptSource* guard) {
    if (guard == nullptr) return newCapsule(pointer, nullptr);
    auto context = std::unique_ptr<CapsuleGuard>(
        new CapsuleGuard{guard->source, pointer, guard->limit, guard->readOnly, nullptr});
    // The capsule's own reference, released by releaseCapsuleGuard; if capsuleWith throws, the
    // capsule has no context to release it, so the handler does.
    Py_XINCREF(guard->source);
    try {
        return capsuleWith(pointer, std::move(context));
    } catch (...) {
        Py_XDECREF(guard->source);
        throw;
    }
}

py::object GuardedCapsules::owning(std::unique_ptr<unsigned char[]> memory, std::size_t size) {
    unsigned char* bytes = memory.get();
    auto context = std::unique_ptr<CapsuleGuard>(new CapsuleGuard{nullptr, bytes, size, false, bytes});
    // If capsuleWith throws, deleting the CapsuleGuard does not free owned, so the handler frees
    // the bytes.
    memory.release();
    try {
        return capsuleWith(bytes, std::move(context));
    } catch (...) {
        delete[] bytes;
        throw;
    }
}

bool GuardedCapsules::guardOf(PyObject* object, KeptSource& guard) {
    // Only this module's guarded capsules have this destructor; the plain capsules of make() have
    // none.
    if (!PyCapsule_CheckExact(object) || PyCapsule_GetDestructor(object) != &releaseCapsuleGuard) {
        PyErr_Clear();
        return false;
    }
    const auto* context = static_cast<const CapsuleGuard*>(PyCapsule_GetContext(object));
    void* pointer = PyCapsule_GetPointer(object, PyCapsule_GetName(object));
    // A pointer changed with PyCapsule_SetPointer no longer matches the guard it was made with.
    if (context == nullptr || pointer != context->pointer) {
        PyErr_Clear();
        return false;
    }
    // An owning capsule is its own source, so a field set from it keeps the capsule, and with it
    // the memory, alive.
    guard = KeptSource{context->source != nullptr ? context->source : object, pointer, context->limit,
                       context->readOnly};
    return true;
}

}  // namespace ZirkPython
