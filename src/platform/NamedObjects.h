#pragma once
// Internal to the stand-ins: what the named events and file mappings share about their objects in
// /dev/shm, a folder that every user and program of the machine shares.
// - Opening: a name is opened only when it is a regular file of this process's effective user, without
//   following a link and without waiting (a FIFO is never opened, a lease is never waited out).
// - Holds: the process's holds are listed, so that a process that exits lets go of all of them by the
//   last-holder rule, as Windows closes the handles of a process that ends, and so that a child made by
//   fork becomes a holder of its own of everything it inherits.
// - Removal: a name is removed only under its object's exclusive lock and while it still names that object.
// - Orphans: named calls remove, a slice at a time, the objects of this user that no live process holds.
// docs/platform.md ("Named events", "File mappings") gives these rules to peers.

#include "platform/Win32Types.h"

#include "PosixCalls.h"

#include <functional>
#include <string>

namespace win32::detail {

// Where the objects live: the file of the object "/zirk..." is this folder + its name.
constexpr const char* kShmFolder = "/dev/shm";

// The path of the object `posixName` ("/zirk..."), a name already checked by posixObjectName.
std::string objectPath(const std::string& posixName);

// Opens the existing object `posixName` ("/zirk...") for `access` (O_RDONLY or O_RDWR). -1 with `error` set:
// ERROR_FILE_NOT_FOUND when nothing has the name, ERROR_INVALID_HANDLE for anything but a regular file,
// ERROR_ACCESS_DENIED for an object of another user, ERROR_SHARING_VIOLATION when another process's lease
// would make the open wait.
int openObject(const std::string& posixName, int access, DWORD& error);

// The object behind `fd` opened anew for `access`, as an open file description of its own, without waiting
// for another process's lease on it. -1 with `error` set: ERROR_SHARING_VIOLATION for such a lease.
int reopenObject(int fd, int access, DWORD& error);

// Makes a new object of this user that no one finds under its name before it is complete, so that no creator
// killed at any point leaves its name blocked: an unnamed file of the folder (O_TMPFILE), mode 0600 whatever
// the umask (a peer of the same user opens it for writing), its shared lock taken (a process of the same user
// can reach it through /proc/<pid>/fd, so the wait is bounded by `deadline`, then fails with `lockKept`),
// filled by `fill` (0, or an errno), and only then linked under `posixName` in one step; an empty name is never
// linked (a private object). Named: `fd` holds the locked object. NameTaken: another object has the name, and
// the caller opens that one. Failed: `error` set, through `errorOf` for a failed call.
enum class Made { Named, NameTaken, Failed };
Made makeObject(const std::string& posixName, const std::function<int(int fd)>& fill, DWORD (*errorOf)(int),
                DWORD lockKept, SteadyClock::time_point deadline, UniqueFd& fd, DWORD& error);

// Whether `posixName` still names the object behind `fd`: linked, and the name's inode is the descriptor's.
// A name that its object's last holder removed, or that was removed by other means and given to a newer
// object, no longer does.
bool nameDenotes(int fd, const std::string& posixName);

// Removes `posixName` if it still names the object behind `fd`. Called under the object's exclusive lock, so
// that no holder that keeps the rules can remove or make the name meanwhile.
void removeNameOf(int fd, const std::string& posixName);

// What the last holder of an object does under its exclusive lock, besides letting go: removes the name when
// it still names the object.
using RemoveName = void (*)(int fd, const std::string& posixName);

// Lists a hold taken by this process: `fd` is its own descriptor of the named object, with a shared flock.
void listHold(int fd, const std::string& posixName, RemoveName removeName);

// Lets go of a listed hold: when no other descriptor holds the object, removes its name; closes `fd` in any
// case. A hold the process already let go of at its end is only closed.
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

// The first step of opening an event or a mapping by name, on a descriptor that openObject gave (Events.cpp
// and FileMappings.cpp). Reads the object only with fstat and pread, never through a mapping, and writes to
// it only when it removes it. An object found without a holder keeps the exclusive lock until `fd` is closed.
Orphan removeEventIfOrphan(int fd, const std::string& posixName, DWORD& error);
Orphan removeMappingIfOrphan(int fd, const std::string& posixName, DWORD& error);

// Before each named call, until the process has looked at every /dev/shm/zirk.evt.* and zirk.map.* name
// once: removes, for at most a short slice of time, the next objects of this user that no live process
// holds. A call on another thread that is sweeping meanwhile does not wait for it.
void removeSomeOrphans();

}  // namespace win32::detail
