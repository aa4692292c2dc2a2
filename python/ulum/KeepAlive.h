// The objects that pointer fields of module records keep alive.
//
// A pointer field set from a module object (a texture's graphics-object pointer, an eye's texInfo, a
// Buffer's data) points into that object's native value, so the object must live as long as the field
// names it. The reference is kept in one table keyed by the field's address rather than in the Python
// object that holds the field: a view (submitInfo.left, bitmapImage.image) writes the field of its owner's
// record, and the entry must follow the record, not the view. An entry is set when the field is written,
// copied when the record holding the field is copied into another object, and dropped when the field is
// overwritten or the record holding it is freed (see ReleaseKeptSources).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace ZirkPython {

// What a pointer field keeps, besides the source object: what the field's class needs to check the pointer
// against later. Fields that only keep their source leave limit and readOnly at their defaults.
struct KeptSource {
    PyObject* source = nullptr;     // a strong reference while the entry is in the table
    const void* pointer = nullptr;  // the value the field was given together with the source
    std::size_t limit = 0;          // bytes of the source's native value from `pointer` on
    bool readOnly = false;          // the source's value must not be changed through the pointer
};

// Never destroyed: entries may outlive static destruction while the interpreter tears objects down. Every
// function that lets go of a source does so last, after the table is consistent again, since freeing an
// object may run code that changes the table.
class KeptSources {
public:
    // The field's entry, or null. The entry stays valid until the table changes.
    static const KeptSource* find(const void* field);

    // The field's entry while the field still holds the pointer the entry was made for. The C interface
    // rewrites records without telling the module; an entry made for another pointer is dropped.
    static const KeptSource* current(const void* field, const void* value);

    // The field's source object, or a null object.
    static pybind11::object sourceOf(const void* field);

    // Replaces the field's entry. The table takes its own reference to entry.source; an entry without a
    // source removes the field's entry.
    static void set(const void* field, KeptSource entry);

    static void drop(const void* field);

    // Gives `to` the entry of `from` (or none, if it has none).
    static void copy(const void* from, const void* to);

    // Drops the entries of every field inside the `size` bytes from `begin`: a record being freed.
    static void releaseRange(const void* begin, std::size_t size);

    // Drops the entries of the fields inside the `size` bytes from `begin` that no longer hold the pointer
    // their entry was made for: a record the C interface has rewritten.
    static void dropStale(const void* begin, std::size_t size);

    // New references to the sources of every field inside the `size` bytes from `begin`: what a copy of
    // the record needs alive while it is used without the table (a call without the interpreter lock).
    static std::vector<pybind11::object> sourcesIn(const void* begin, std::size_t size);
};

// The capsules the module makes for pointers into memory a guard describes (a Buffer's data, a texture's
// pointer field): unnamed, as every capsule the module hands out, and carrying the guard, so that a Buffer
// or a pointer field set from one keeps the same source alive and is held to the same extent. Any other
// capsule carries only its pointer, whose validity is the caller's business.
class GuardedCapsules {
public:
    // A new capsule of `pointer`: carrying `guard` (which must have been made for `pointer`), or a plain
    // one without destructor for a null guard.
    static pybind11::object make(void* pointer, const KeptSource* guard);

    // A new capsule owning the `size` bytes at `memory`, freed with it; it guards them itself, as their
    // source, writable.
    static pybind11::object owning(std::unique_ptr<unsigned char[]> memory, std::size_t size);

    // The guard a capsule of make() or owning() carries (its source borrowed from the capsule); false for
    // every other object, and for a capsule whose pointer was changed from outside the module.
    static bool guardOf(PyObject* object, KeptSource& guard);
};

// The holder's deleter for a record with pointer fields: freeing the record lets go of what they kept.
template <typename Record>
struct ReleaseKeptSources {
    void operator()(Record* record) const {
        KeptSources::releaseRange(record, sizeof(Record));
        delete record;
    }
};

}  // namespace ZirkPython
