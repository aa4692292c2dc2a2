#pragma once
// Strict UTF-8 <-> UTF-16 conversion shared by the stand-ins. Internal.

#include <string>
#include <string_view>

namespace win32::detail {

// Malformed input (bad or truncated sequences, overlong forms, encoded surrogates, values past U+10FFFF;
// unpaired surrogates in UTF-16) fails, or, when `replace` is set, becomes U+FFFD.
bool utf8ToUtf16(std::string_view in, std::u16string& out, bool replace = false);
bool utf16ToUtf8(std::u16string_view in, std::string& out, bool replace = false);

// Length of a zero-terminated UTF-16 text.
std::size_t wideLength(const char16_t* text);

}  // namespace win32::detail
