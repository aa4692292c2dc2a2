/*
 * Collects a log line's text and hands it to sendLog when the LogLine is destroyed; empty text
 * sends nothing.
 */
#include "RuntimeCommon/LogLine.h"

#include "RuntimeCommon/LogEntry.h"

namespace {
constexpr std::size_t kInitialCapacity = 256;
}

LogLine::~LogLine() {
    if (!text_.empty()) sendLog(level_, text_);
}

void LogLine::appendText(std::string_view value) {
    if (text_.empty()) text_.reserve(kInitialCapacity);
    text_.append(value);
}

void LogLine::appendCString(const char* value) {
    if (value != nullptr) appendText(std::string_view(value));
}

// A first temporary is moved in whole, skipping a copy.
void LogLine::appendTemporary(std::string&& value) {
    if (text_.empty())
        text_ = std::move(value);
    else
        text_.append(value);
}
