#pragma once
// Internal to the stand-ins: what the named events and file mappings share about the life of their objects
// in /dev/shm. The process's holds are listed, so that a process that exits lets go of all of them by the
// last-holder rule, as Windows closes the handles of a process that ends; and the first use of named
// objects in a process removes the objects that no live process holds, by the rule that opening a name
// applies to one object. docs/platform.md ("Named events", "File mappings") gives both rules.

#include "platform/Win32Types.h"

#include <string>

namespace win32::detail {

// What the last holder of an object does under its exclusive lock, besides letting go: removes the name
// when it still names the object. `context` is what the hold was listed with.
using RemoveName = void (*)(int fd, void* context, const std::string& posixName);

// Lists a hold taken by this process: `fd` is its own descriptor of the named object, with a shared flock.
void listHold(int fd, const std::string& posixName, RemoveName removeName, void* context);

// Lets go of a listed hold: when no other descriptor holds the object, removes its name; closes `fd` in
// any case. A hold the process let go of at exit, or one inherited through fork, is only closed.
void letGoOfHold(int fd);

// What opening a name found out about the object, asked with flock(LOCK_EX | LOCK_NB) on a descriptor of
// its own.
enum class Orphan {
    Held,       // someone holds it
    Removed,    // no one held it: removed (or removed already by another prober)
    Unfinished, // a creator has not locked it yet (a new event without a size); left alone
    Foreign,    // not one of ours; left alone
    Failed,     // the last error of the caller is in `error`
};

// The first step of opening an event or a mapping by name, on a descriptor of the object (Events.cpp and
// FileMappings.cpp). An object found without a holder keeps the exclusive lock until `fd` is closed.
Orphan removeEventIfOrphan(int fd, const std::string& posixName, DWORD& error);
Orphan removeMappingIfOrphan(int fd, const std::string& posixName, DWORD& error);

// Once per process, before its first named object: removes every /dev/shm/zirk.evt.* and zirk.map.* object
// that no live process holds. Never waits for a lock, and stops after a bound.
void removeOrphansOnce();

}  // namespace win32::detail
