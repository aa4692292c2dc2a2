#pragma once
// Readable forms of UTF-16 text for test messages and comparisons, independent of the conversions under test.

#include <cstdio>
#include <string>
#include <string_view>

namespace platformtest {

// ASCII as it is, every other unit as \uXXXX, so a failing comparison shows exactly which units differ.
inline std::string shown(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
            out += escape;
        }
    }
    return out;
}

// Widens ASCII text (tests only build paths and messages from ASCII).
inline std::u16string widened(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

}  // namespace platformtest
