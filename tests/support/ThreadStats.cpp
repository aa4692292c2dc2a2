/*
 * Reads each thread's kernel counters from /proc/self/task and renames the threads the platform
 * named to their full names. threadStats collects the thread ids, reads each thread's status,
 * comm, stat and schedstat files, and then matches names. threadStat searches that list for
 * exactly one thread with a given name.
 */
#include "support/ThreadStats.h"

#include "platform/TestControl.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zirktest {
namespace {

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The state letter follows the name in parentheses, which may itself hold blanks and parentheses.
char stateOf(const std::string& stat) {
    // The last ')' is used, so a name such as "a) b" cannot end the search early. In "12 (w) S
    // ...", close + 2 lands on 'S'. A line that is empty or too short yields '?'.
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

std::optional<ThreadStat> readThread(int tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream status(task + "/status");
    // A thread that ended after the directory was read has no status file and is left out.
    if (!status) return std::nullopt;
    ThreadStat stat;
    stat.tid = tid;
    for (std::string line; std::getline(status, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        if (key == "voluntary_ctxt_switches")
            stat.voluntarySwitches = std::atoll(line.c_str() + colon + 1);
        else if (key == "nonvoluntary_ctxt_switches")
            stat.involuntarySwitches = std::atoll(line.c_str() + colon + 1);
    }
    stat.name = firstLine(task + "/comm");
    stat.state = stateOf(firstLine(task + "/stat"));
    std::istringstream schedstat(firstLine(task + "/schedstat"));
    long long onCpu = 0;
    // The first schedstat field is the thread's time on a CPU. When it does not parse, cpuNs keeps
    // -1.
    if (schedstat >> onCpu) stat.cpuNs = onCpu;
    return stat;
}

}  // namespace

std::vector<ThreadStat> threadStats() {
    std::vector<int> tids;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') tids.push_back(std::atoi(entry->d_name));
        ::closedir(dir);
    }
    // readdir returns ids in no set order. Sorting gives the ascending order that the name
    // matching below relies on.
    std::sort(tids.begin(), tids.end());
    std::vector<ThreadStat> stats;
    for (int tid : tids)
        if (auto stat = readThread(tid)) stats.push_back(std::move(*stat));

    // The platform lists its full names by thread id too, so the two lists meet in order; a named thread's
    // kernel name is the start of its full name.
    const std::vector<std::string> fullNames = win32::testing::namedThreadFullNames();
    auto next = fullNames.begin();
    for (auto& stat : stats) {
        // Full names are used in order, each at most once. A thread whose kernel name does not
        // start the next full name keeps its kernel name.
        if (next == fullNames.end()) break;
        if (!stat.name.empty() && next->compare(0, stat.name.size(), stat.name) == 0) stat.name = *next++;
    }
    return stats;
}

std::optional<ThreadStat> threadStat(const std::string& name) {
    std::optional<ThreadStat> found;
    for (auto& stat : threadStats()) {
        if (stat.name != name) continue;
        // A second match makes the name ambiguous, so neither thread is returned.
        if (found) return std::nullopt;
        found = std::move(stat);
    }
    return found;
}

}  // namespace zirktest
