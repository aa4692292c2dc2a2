#pragma once
// The one entry through which every log line of the process leaves: sendLog. It never throws.

#include "RuntimeCommon/LogSeverity.h"

#include <string>

void sendLog(LogSeverity level, const std::string& text) noexcept;

// Test seam: while a sink is set, every line that reaches sendLog goes to it instead of its usual
// destination. Null restores the usual destination. The sink must not throw.
using LogSink = void (*)(LogSeverity level, const std::string& text);
void setLogSink(LogSink sink) noexcept;
