#pragma once
// The log client: where every log line of the process ends. Error, Warning and Debug lines go, one ZeroMQ
// message each, to the log collector (and to the console when LOG_WRITE_TO_STDOUT is true); Perf lines go
// to "<executable>.Perf.Log", Research lines to "<executable>.Research.Log". Reached through sendLog.
// A collector address (LOG_SEND_HOST, LOG_SEND_PORT) that cannot be used leaves the console and the files
// working and is reported once on standard error.

#include "RuntimeCommon/LogSeverity.h"

#include <cstdint>
#include <string>

// The client version announced in the first line of every process.
constexpr unsigned kClientVersionMajor = 0;
constexpr unsigned kClientVersionMinor = 16;
constexpr unsigned kClientVersionBuild = 1;

// One collector frame: "1", the level piece ("_l" + escaped letter; none for Debug), the tag, "_t" + the
// time digits, "_M" + the text. Throws "Out of bounds log level" for a level outside 0 to 4 (Debug aside).
std::string formatLogMessage(const std::string& text, std::int64_t level, const std::string& tag,
                             std::uint64_t timeMicros);
// "_" and "\" each get a "\" before them.
std::string escapeLogField(const std::string& text);
// Microseconds in base-64 digits (A-Z a-z 0-9 + /), most significant first, no leading zero digits.
std::string logTimeDigits(std::uint64_t timeMicros);
std::int64_t checkLogLevel(std::int64_t level);
