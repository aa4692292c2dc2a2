// MultiByteToWideChar and WideCharToMultiByte for CP_UTF8.

#include "WideText.h"

#include "platform/Kernel.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace win32;
using platformtest::shown;

namespace {

// Hex bytes, so a failing comparison of UTF-8 shows exactly which bytes differ.
std::string hex(const std::string& bytes) {
    // Each byte becomes two uppercase digits, with bytes separated by spaces: the bytes 0x0A 0xFF
    // give "0A FF". The unsigned char loop variable keeps b >> 4 within 0 to 15 for bytes above
    // 0x7F.
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

struct Result {
    // The return of the conversion, or 0 when the size query failed. wide is filled only by toWide
    // and narrow only by toNarrow.
    int count;
    DWORD error;  // the last error when the count is 0
    std::u16string wide;
    std::string narrow;
};

// Converts with a size query first, then into a buffer of exactly that size, as careful callers do.
Result toWide(const std::string& in, DWORD flags = MB_ERR_INVALID_CHARS) {
    // The last error is read even when the conversion succeeds, so it is zeroed first. A success
    // then reports 0 unless the call set an error.
    SetLastError(0);
    const int needed = MultiByteToWideChar(CP_UTF8, flags, in.data(), static_cast<int>(in.size()), nullptr, 0);
    // An empty input also ends here: the size query returns 0 with ERROR_INVALID_PARAMETER, as
    // RefusesBadArguments shows.
    if (needed == 0) return {0, GetLastError(), {}, {}};
    // Filled with '#' so that any unit the conversion left unwritten would show up in the
    // comparison.
    std::u16string out(static_cast<std::size_t>(needed), u'#');
    const int n = MultiByteToWideChar(CP_UTF8, flags, in.data(), static_cast<int>(in.size()), out.data(), needed);
    EXPECT_EQ(n, needed) << "the size query and the conversion agree";
    return {n, GetLastError(), out, {}};
}

// The two trailing nullptr arguments are the default-character parameters. For CP_UTF8 both must
// be null, or the call is refused, as RefusesBadArguments checks.
Result toNarrow(const std::u16string& in, DWORD flags = WC_ERR_INVALID_CHARS) {
    SetLastError(0);
    const int needed =
        WideCharToMultiByte(CP_UTF8, flags, in.data(), static_cast<int>(in.size()), nullptr, 0, nullptr, nullptr);
    if (needed == 0) return {0, GetLastError(), {}, {}};
    std::string out(static_cast<std::size_t>(needed), '#');
    const int n = WideCharToMultiByte(CP_UTF8, flags, in.data(), static_cast<int>(in.size()), out.data(), needed,
                                      nullptr, nullptr);
    EXPECT_EQ(n, needed) << "the size query and the conversion agree";
    return {n, GetLastError(), {}, out};
}

}  // namespace

// The same text in both encodings. Every case is checked in each direction by the two tests below,
// with the strict flag.
struct RoundTripCase {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

inline void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// The boundaries of each sequence length, the edges of the surrogate block, and pairs.
INSTANTIATE_TEST_SUITE_P(
    Utf8AndUtf16, RoundTrip,
    ::testing::Values(RoundTripCase{"Ascii", "config", u"config"},
                      RoundTripCase{"EmbeddedZero", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
                      RoundTripCase{"LastOneByte", "\x7F", u"\u007F"},
                      RoundTripCase{"FirstTwoByte", "\xC2\x80", u"\u0080"},
                      RoundTripCase{"LastTwoByte", "\xDF\xBF", u"\u07FF"},
                      RoundTripCase{"FirstThreeByte", "\xE0\xA0\x80", u"\u0800"},
                      RoundTripCase{"BeforeSurrogates", "\xED\x9F\xBF", u"\uD7FF"},
                      RoundTripCase{"AfterSurrogates", "\xEE\x80\x80", u"\uE000"},
                      RoundTripCase{"ReplacementCharacter", "\xEF\xBF\xBD", u"\uFFFD"},
                      RoundTripCase{"LastThreeByte", "\xEF\xBF\xBF", u"\uFFFF"},
                      RoundTripCase{"FirstPair", "\xF0\x90\x80\x80", u"\U00010000"},
                      RoundTripCase{"Emoji", "\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xDE00}},
                      RoundTripCase{"LastPair", "\xF4\x8F\xBF\xBF", std::u16string{0xDBFF, 0xDFFF}},
                      RoundTripCase{"Mixed", "C:\\Zirk \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80.cfg",
                                    u"C:\\Zirk \u00E9\u20AC\U0001F600.cfg"}),
    [](const ::testing::TestParamInfo<RoundTripCase>& c) { return c.param.name; });

TEST_P(RoundTrip, Utf8ToUtf16) {
    const Result r = toWide(GetParam().utf8);
    // Both sides go through shown() so that a mismatch prints readable text.
    EXPECT_EQ(shown(r.wide), shown(GetParam().utf16));
}

TEST_P(RoundTrip, Utf16ToUtf8) {
    const Result r = toNarrow(GetParam().utf16);
    // Compared as hex so that a mismatch shows exactly which bytes differ.
    EXPECT_EQ(hex(r.narrow), hex(GetParam().utf8));
}

struct MalformedUtf8Case {
    const char* name;
    std::string bytes;
    const char16_t* replaced;  // the lenient result where its exact form is certain; null: only U+FFFD
};

inline void PrintTo(const MalformedUtf8Case& c, std::ostream* os) { *os << c.name; }

class MalformedUtf8 : public ::testing::TestWithParam<MalformedUtf8Case> {};

// Each case names the malformation it holds. Cases with a null replacement accept any number of
// U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedUtf8,
    ::testing::Values(
        MalformedUtf8Case{"LoneContinuation", "\x80", u"\uFFFD"},
        MalformedUtf8Case{"ContinuationBetweenLetters", "a\x80z", u"a\uFFFDz"},
        MalformedUtf8Case{"ByteFE", "\xFE", u"\uFFFD"}, MalformedUtf8Case{"ByteFF", "a\xFF", u"a\uFFFD"},
        MalformedUtf8Case{"TruncatedAtEnd", "ab\xC3", u"ab\uFFFD"},
        // The letter after a broken sequence is never swallowed.
        MalformedUtf8Case{"LeadThenLetter", "\xC3z", u"\uFFFDz"},
        MalformedUtf8Case{"ThreeByteLeadThenLetter", "\xE2z", u"\uFFFDz"},
        MalformedUtf8Case{"TruncatedThreeByte", "\xE2\x82", nullptr},
        MalformedUtf8Case{"TruncatedFourByte", "\xF0\x9F\x98", nullptr},
        MalformedUtf8Case{"OverlongNul", "\xC0\x80", nullptr},
        MalformedUtf8Case{"OverlongSlash", "\xC1\xBF", nullptr},
        MalformedUtf8Case{"OverlongThreeByte", "\xE0\x80\xAF", nullptr},
        MalformedUtf8Case{"OverlongFourByte", "\xF0\x82\x82\xAC", nullptr},
        MalformedUtf8Case{"EncodedHighSurrogate", "\xED\xA0\x80", nullptr},
        MalformedUtf8Case{"EncodedLowSurrogate", "\xED\xBF\xBF", nullptr},
        MalformedUtf8Case{"EncodedSurrogatePair", "\xED\xA0\xBD\xED\xB8\x80", nullptr},
        MalformedUtf8Case{"PastLastCodePoint", "\xF4\x90\x80\x80", nullptr},
        MalformedUtf8Case{"FiveByteForm", "\xF8\x88\x80\x80\x80", nullptr}),
    [](const ::testing::TestParamInfo<MalformedUtf8Case>& c) { return c.param.name; });

// With the strict flag the size query itself fails, so r.wide is empty and the count is 0.
TEST_P(MalformedUtf8, FailsWithTheErrorFlag) {
    const Result r = toWide(GetParam().bytes);
    EXPECT_EQ(r.count, 0) << shown(r.wide);
    EXPECT_EQ(r.error, ERROR_NO_UNICODE_TRANSLATION);
}

// Without the flag the conversion must succeed. Where no exact form is given, only replacement
// characters are allowed, one or more by the ASSERT_GT, since the number produced for such a
// sequence is not fixed here.
TEST_P(MalformedUtf8, IsReplacedWithoutIt) {
    const Result r = toWide(GetParam().bytes, 0);
    ASSERT_GT(r.count, 0) << "error " << r.error;
    if (GetParam().replaced != nullptr) {
        EXPECT_EQ(shown(r.wide), shown(GetParam().replaced));
    } else {
        EXPECT_EQ(r.wide.find_first_not_of(u'\uFFFD'), std::u16string::npos)
            << "only replacement characters, nothing decoded from the bad bytes: " << shown(r.wide);
    }
}

struct MalformedUtf16Case {
    const char* name;
    std::u16string units;
    const char* replaced;  // the lenient UTF-8 result
};

inline void PrintTo(const MalformedUtf16Case& c, std::ostream* os) { *os << c.name; }

class MalformedUtf16 : public ::testing::TestWithParam<MalformedUtf16Case> {};

// In TwoHighs the first high surrogate has no low surrogate after it and is replaced. The second
// one pairs with the low surrogate that follows into a four-byte sequence.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedUtf16,
    ::testing::Values(MalformedUtf16Case{"HighAtEnd", std::u16string{u'a', 0xD83D}, "a\xEF\xBF\xBD"},
                      MalformedUtf16Case{"LowAlone", std::u16string{0xDE00, u'z'}, "\xEF\xBF\xBDz"},
                      MalformedUtf16Case{"HighThenLetter", std::u16string{0xD83D, u'z'}, "\xEF\xBF\xBDz"},
                      MalformedUtf16Case{"LowBeforeHigh", std::u16string{0xDE00, 0xD83D},
                                         "\xEF\xBF\xBD\xEF\xBF\xBD"},
                      MalformedUtf16Case{"TwoHighs", std::u16string{0xD83D, 0xD83D, 0xDE00},
                                         "\xEF\xBF\xBD\xF0\x9F\x98\x80"}),
    [](const ::testing::TestParamInfo<MalformedUtf16Case>& c) { return c.param.name; });

TEST_P(MalformedUtf16, FailsWithTheErrorFlag) {
    const Result r = toNarrow(GetParam().units);
    EXPECT_EQ(r.count, 0) << hex(r.narrow);
    EXPECT_EQ(r.error, ERROR_NO_UNICODE_TRANSLATION);
}

// Every UTF-16 case has an exact lenient result, so the whole output is compared.
TEST_P(MalformedUtf16, IsReplacedWithoutIt) {
    const Result r = toNarrow(GetParam().units, 0);
    EXPECT_EQ(hex(r.narrow), hex(GetParam().replaced));
}

// A count of -1 converts through the terminator and counts it. Three characters plus the
// terminator give 4 units, and wide[4] keeps its '#', so nothing is written past them.
TEST(CodePageConversion, ZeroTerminatedInputConvertsTheTerminatorToo) {
    std::vector<WCHAR> wide(8, u'#');
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xC3\xA9t\xC3\xA9", -1, nullptr, 0), 4);
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xC3\xA9t\xC3\xA9", -1, wide.data(), 8), 4);
    EXPECT_EQ(shown(std::u16string(wide.data(), 4)), shown(std::u16string(u"\u00E9t\u00E9\0", 4)));
    EXPECT_EQ(wide[4], u'#');

    std::string narrow(8, '#');
    // Two bytes for the first character, one for 't' and one for the terminator give 4. The fifth
    // byte keeps its '#'.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00E9t", -1, nullptr, 0, nullptr, nullptr), 4);
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00E9t", -1, narrow.data(), 8, nullptr, nullptr), 4);
    EXPECT_EQ(hex(narrow.substr(0, 5)), hex(std::string("\xC3\xA9t\0#", 5)));
}

TEST(CodePageConversion, OutputTooSmallFailsWithInsufficientBuffer) {
    // "é€" needs 2 UTF-16 units and 5 UTF-8 bytes; one less than that must fail, the exact size must not.
    const std::string utf8 = "\xC3\xA9\xE2\x82\xAC";
    const std::u16string utf16 = u"\u00E9\u20AC";
    std::vector<WCHAR> wide(4);
    SetLastError(0);
    // Two units are needed and one is offered, so the call fails rather than writing a partial
    // result. At exactly 2 it succeeds.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), 5, wide.data(), 1), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), 5, wide.data(), 2), 2);

    std::vector<char> narrow(8);
    SetLastError(0);
    // Five bytes are needed and four are offered, so it fails; five succeeds.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, utf16.data(), 2, narrow.data(), 4, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, utf16.data(), 2, narrow.data(), 5, nullptr, nullptr), 5);

    // A surrogate pair is never split to fit.
    SetLastError(0);
    // This four-byte sequence needs two units. A one-unit buffer fails rather than receiving only
    // the high surrogate.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, wide.data(), 1), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(CodePageConversion, MalformedInputFailsBeforeTheSizeCheck) {
    std::vector<WCHAR> wide(1);
    SetLastError(0);
    // The buffer is too small even for "abc", yet the reported error is the invalid byte, so the
    // whole input is validated before the output size is checked.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "abc\x80", 4, wide.data(), 1), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

// Each row changes a single argument of a call that would otherwise succeed, with buffers large
// enough for the result. Each must return 0 and set the listed error.
TEST(CodePageConversion, RefusesBadArguments) {
    std::vector<WCHAR> wide(8);
    std::vector<char> narrow(8);
    const char defaultChar = '?';
    BOOL usedDefault = 0;
    const struct {
        const char* what;
        std::function<int()> call;
        DWORD error;
    } cases[] = {
        {"other code page", [&] { return MultiByteToWideChar(1252, 0, "a", 1, wide.data(), 8); },
         ERROR_INVALID_PARAMETER},
        {"empty input", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 0, wide.data(), 8); },
         ERROR_INVALID_PARAMETER},
        {"count below -1", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", -2, wide.data(), 8); },
         ERROR_INVALID_PARAMETER},
        {"null input", [&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, 1, wide.data(), 8); },
         ERROR_INVALID_PARAMETER},
        {"null output with a size", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 1, nullptr, 8); },
         ERROR_INVALID_PARAMETER},
        {"negative output size", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 1, wide.data(), -1); },
         ERROR_INVALID_PARAMETER},
        {"flag not allowed for UTF-8", [&] { return MultiByteToWideChar(CP_UTF8, 0x1, "a", 1, wide.data(), 8); },
         ERROR_INVALID_FLAGS},
        {"wide: other code page",
         [&] { return WideCharToMultiByte(1252, 0, u"a", 1, narrow.data(), 8, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"wide: empty input",
         [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 0, narrow.data(), 8, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"wide: default character given",
         [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, narrow.data(), 8, &defaultChar, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"wide: used-default flag given",
         [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, narrow.data(), 8, nullptr, &usedDefault); },
         ERROR_INVALID_PARAMETER},
        {"wide: flag not allowed for UTF-8",
         [&] { return WideCharToMultiByte(CP_UTF8, 0x400, u"a", 1, narrow.data(), 8, nullptr, nullptr); },
         ERROR_INVALID_FLAGS},
    };
    for (const auto& c : cases) {
        // Names the failing row, since every row runs through the same EXPECTs.
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(GetLastError(), c.error);
    }
}
