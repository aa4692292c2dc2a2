#pragma once
// What the kernel counts for each thread of this process (/proc/self/task), under the threads' full names:
// the kernel keeps only 15 bytes of a name, the platform keeps the full names of the threads it named.

#include <optional>
#include <string>
#include <vector>

namespace zirktest {

struct ThreadStat {
    int tid = 0;
    std::string name;  // the platform's full name for a thread it named, else the kernel's
    char state = '?';  // 'R' running, 'S' sleeping, ...
    long long voluntarySwitches = 0;    // the thread blocked
    long long involuntarySwitches = 0;  // the thread was preempted
    long long cpuNs = -1;               // time on a CPU; -1 when the kernel does not say

    long long switches() const { return voluntarySwitches + involuntarySwitches; }
};

// Every thread of the process, by ascending id. A thread that ends while they are read may be missing.
std::vector<ThreadStat> threadStats();
// The thread of that full name; empty when there is none (or more than one).
std::optional<ThreadStat> threadStat(const std::string& name);

}  // namespace zirktest
