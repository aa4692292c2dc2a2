#pragma once
// What the C interface's tests share about refused handles: an address no function ever issued, and the
// check that a refusal wrote exactly its one line.

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace zirktest {

// An address no function ever issued; zeroed, so that a call using it as an object would crash at once.
alignas(64) inline unsigned char neverIssued[1024];

// The handle value a refusal line names, in whichever form the log writes pointers (hex digits with or
// without 0x, or "(nil)"); nothing when the line has another form.
inline std::optional<std::uintptr_t> refusedValue(const std::string& text) {
    static const std::regex form(R"(Invalid object: (?:(?:0[xX])?([0-9A-Fa-f]{1,16})|\(nil\)))");
    std::smatch match;
    if (!std::regex_match(text, match, form)) return std::nullopt;
    return match[1].matched ? static_cast<std::uintptr_t>(std::stoull(match[1].str(), nullptr, 16)) : 0;
}

// Exactly one line names a refused handle, it is the only Error line, and it names `handle`.
inline void expectRefusalLogged(const LogCapture& log, const void* handle) {
    std::vector<std::string> refusals;
    for (const auto& line : log.lines())
        if (line.text.rfind("Invalid object: ", 0) == 0) refusals.push_back(line.text);
    ASSERT_EQ(refusals.size(), 1u) << ::testing::PrintToString(refusals);
    EXPECT_EQ(log.linesAt(LogSeverity::Error), refusals);
    const auto value = refusedValue(refusals[0]);
    ASSERT_TRUE(value.has_value()) << refusals[0];
    EXPECT_EQ(*value, reinterpret_cast<std::uintptr_t>(handle)) << refusals[0];
}

}  // namespace zirktest
