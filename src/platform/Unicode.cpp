/*
 * Converts between UTF-8 and UTF-16 and implements MultiByteToWideChar and WideCharToMultiByte for
 * the UTF-8 code page only. decodeUtf8 reads one sequence and rejects overlong forms, surrogates
 * and values above U+10FFFF. The two string converters either fail at the first bad input or put
 * U+FFFD in its place. convert holds the shared Windows rules: argument checks, a length of -1,
 * size queries and the all-or-nothing copy.
 */
#include "KernelObjects.h"
#include "Utf.h"

#include <cstring>

namespace win32 {
namespace detail {
namespace {

// This code point stands in for each malformed sequence or lone surrogate when replacement is on.
constexpr char32_t kReplacement = 0xFFFD;

// cp must be a valid scalar value, and callers ensure this by validating or substituting first.
// For example, 0x1F600 minus 0x10000 is 0xF600, which gives the units 0xD800+0x3D=0xD83D and
// 0xDC00+0x200=0xDE00.
void appendUtf16(char32_t cp, std::u16string& out) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// For example, 0xE9 becomes 0xC0|0x03=0xC3 followed by 0x80|0x29=0xA9.
void appendUtf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one UTF-8 sequence at in[i]; advances i past it (past one byte when it is malformed).
bool decodeUtf8(std::string_view in, std::size_t& i, char32_t& cp) {
    const auto lead = static_cast<unsigned char>(in[i]);
    std::size_t extra;
    char32_t min;
    if (lead < 0x80) {
        cp = lead;
        ++i;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
        ++i;
        return false;
    }
    // This catches a sequence cut short at the end of the input. For example, the bytes E2 82 at
    // the very end have two bytes left with extra 2, so only the lead byte is skipped.
    if (in.size() - i <= extra) {
        ++i;
        return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto c = static_cast<unsigned char>(in[i + k]);
        // Only the lead byte is skipped here, so this byte is decoded again as the start of the
        // next sequence.
        if ((c & 0xC0) != 0x80) {
            ++i;
            return false;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    i += extra + 1;
    // i has already moved past the whole sequence, so an overlong form such as C0 80 (cp 0, below
    // min 0x80) yields a single replacement.
    return cp >= min && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

}  // namespace

bool utf8ToUtf16(std::string_view in, std::u16string& out, bool replace) {
    out.clear();
    // There can never be more UTF-16 units than UTF-8 bytes.
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        char32_t cp = 0;
        if (!decodeUtf8(in, i, cp)) {
            if (!replace) return false;
            cp = kReplacement;
        }
        appendUtf16(cp, out);
    }
    return true;
}

bool utf16ToUtf8(std::u16string_view in, std::string& out, bool replace) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char32_t cp = in[i];
        // A high surrogate followed by a low surrogate forms one code point. Any other surrogate
        // is a lone one.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            // For example, D83D DE00 becomes 0x10000 + (0x3D<<10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (!replace) return false;
            cp = kReplacement;
        }
        appendUtf8(cp, out);
    }
    return true;
}

// text must be non-null and terminated by a zero unit.
std::size_t wideLength(const char16_t* text) {
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

}  // namespace detail

namespace {

// The common frame of the two conversions: argument checks, -1 lengths, size queries and copying.
template <class In, class Out, class Convert>
int convert(UINT codePage, DWORD flags, DWORD errorFlag, const In* in, int inCount, Out* out, int outCount,
            Convert convertFn) {
    // Only CP_UTF8 is accepted, and an empty input (count 0) counts as invalid, as in Windows.
    if (codePage != CP_UTF8 || in == nullptr || inCount == 0 || inCount < -1 || outCount < 0 ||
        (outCount > 0 && out == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if ((flags & ~errorFlag) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    std::size_t length = 0;
    if (inCount == -1) {
        while (in[length] != 0) ++length;
        // For example, "ab" with count -1 converts three units, so the result ends in a NUL.
        ++length;  // the terminator is converted too
    } else {
        length = static_cast<std::size_t>(inCount);
    }
    std::basic_string<Out> result;
    // Replacement applies unless the caller passed the error flag.
    if (!convertFn(std::basic_string_view<In>(in, length), result, (flags & errorFlag) == 0)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    // An output count of 0 asks only for the size needed, and out is then not touched.
    if (outCount == 0) return static_cast<int>(result.size());
    // Nothing is copied when the buffer is too small.
    if (result.size() > static_cast<std::size_t>(outCount)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, result.data(), result.size() * sizeof(Out));
    return static_cast<int>(result.size());
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* bytes, int byteCount, LPWSTR out,
                        int outChars) {
    return convert(codePage, flags, MB_ERR_INVALID_CHARS, bytes, byteCount, out, outChars,
                   [](std::string_view in, std::u16string& o, bool replace) {
                       return detail::utf8ToUtf16(in, o, replace);
                   });
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR chars, int charCount, char* out, int outBytes,
                        const char* defaultChar, BOOL* usedDefaultChar) {
    // For UTF-8 Windows demands both of these to be null.
    if (defaultChar != nullptr || usedDefaultChar != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return convert(codePage, flags, WC_ERR_INVALID_CHARS, chars, charCount, out, outBytes,
                   [](std::u16string_view in, std::string& o, bool replace) {
                       return detail::utf16ToUtf8(in, o, replace);
                   });
}

}  // namespace win32
