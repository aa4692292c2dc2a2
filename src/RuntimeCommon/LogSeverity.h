#pragma once

#include <cstdint>

// The level of a log line. Error, Warning and Debug go to the log collector (and the console when echo is
// on), Perf to the performance log file, Research to the research log file.
enum class LogSeverity : std::int64_t { Error = 0, Warning = 1, Debug = 2, Perf = 3, Research = 4 };
