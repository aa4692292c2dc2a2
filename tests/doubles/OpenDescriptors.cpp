#include "doubles/OpenDescriptors.h"

#include <fstream>
#include <memory>
#include <tuple>

#include <dirent.h>
#include <sys/stat.h>

namespace zirktest {
namespace {

// Whether fdinfo lists a granted flock on the descriptor ("lock:\t1: FLOCK  ADVISORY  READ ..."; a request
// still waiting reads "lock:\t1: -> FLOCK ...").
bool flockGranted(const std::string& fdinfo) {
    std::ifstream info(fdinfo);
    std::string line;
    while (std::getline(info, line))
        if (line.rfind("lock:", 0) == 0 && line.find(" FLOCK ") != std::string::npos &&
            line.find(" -> ") == std::string::npos)
            return true;
    return false;
}

}  // namespace

bool FileId::operator<(const FileId& other) const {
    return std::tie(device, inode) < std::tie(other.device, other.inode);
}

std::optional<FileId> fileIdOf(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileId{status.st_dev, status.st_ino};
}

std::optional<std::map<FileId, int>> heldDescriptors(pid_t pid, const std::set<FileId>& files) {
    const std::string process = "/proc/" + std::to_string(pid);
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir((process + "/fd").c_str()), ::closedir);
    if (!listing) return std::nullopt;
    std::map<FileId, int> held;
    while (const dirent* entry = ::readdir(listing.get())) {
        if (entry->d_name[0] == '.') continue;
        // A descriptor closed since it was listed names nothing, or another file: both are as if unlisted.
        const auto file = fileIdOf(process + "/fd/" + entry->d_name);
        if (!file || files.count(*file) == 0) continue;
        if (flockGranted(process + "/fdinfo/" + entry->d_name)) ++held[*file];
    }
    return held;
}

}  // namespace zirktest
