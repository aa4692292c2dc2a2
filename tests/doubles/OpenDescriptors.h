#pragma once
// Who holds a named object of the platform, as a peer on the same machine can tell: each holder of an event
// or a file mapping keeps a descriptor of its own on the object with a shared flock on it for as long as it
// holds it (docs/platform.md, "Holders and lifetime"); /proc/<pid>/fd lists the descriptors a process has
// open, and /proc/<pid>/fdinfo the locks on each. A descriptor without a lock (a look at a name, a probe by
// the platform's sweep) holds nothing. A listing is not a snapshot: a descriptor open for the whole listing
// is in it once, one opened or closed meanwhile may or may not be.

#include <map>
#include <optional>
#include <set>
#include <string>

#include <sys/types.h>

namespace zirktest {

// A file, whatever names it.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;

    bool operator<(const FileId& other) const;
};

// The file `path` names now; nothing when it names none.
std::optional<FileId> fileIdOf(const std::string& path);

// How many descriptors of each of `files` the process `pid` holds (open, with a granted flock); files it
// holds none of are left out. Nothing when its descriptors cannot be listed (no such process, or one of
// another user).
std::optional<std::map<FileId, int>> heldDescriptors(pid_t pid, const std::set<FileId>& files);

}  // namespace zirktest
