/*
 * Checks the text and conversion helpers of SystemUtils: how HRESULTs, system error codes and the
 * exception being handled become text; how CheckError, WarnError and FatalError react to error
 * codes; the UTF-8 and UTF-16 conversions; random UUIDs; and the process id. Most tests run a
 * table of cases through one helper and compare exact strings, so the expected texts also record
 * the formats the helpers produce. WarnError's output is read through the LogCapture held by a
 * fixture. FatalError runs in a death-test child, which sends its log lines to standard error so
 * that the parent can match them.
 */
#include "RuntimeCommon/EnumText.h"
#include "RuntimeCommon/LogEntry.h"
#include "RuntimeCommon/SystemUtils.h"
#include "platform/Kernel.h"
#include "support/Expect.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using zirktest::LogCapture;
using zirktest::messageOf;

// ---- error texts ----

TEST(HresultText, SuccessFacilityWin32AndOtherFailures) {
    // With the top bit clear the text is "Success" and the decimal value. Otherwise it is the five
    // highest bits in binary, the 11-bit facility and the low 16-bit code: 0x887A0005 gives 10001,
    // 0x887A & 0x7FF = 122, and 5. Facility 7 instead shows the system error text of the low code,
    // so 0x80070000 gives "HResult()", because systemErrorText(0) is empty.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0x00000000, "HResult(Success, 0)"},
        {0x00000001, "HResult(Success, 1)"},
        {0x7FFFFFFF, "HResult(Success, 2147483647)"},
        {0x80004005, "HResult(10000 0 16389)"},
        {0x887A0005, "HResult(10001 122 5)"},
        {0xF8000000, "HResult(11111 0 0)"},
        {0xC7FF0001, "HResult(11000 2047 1)"},
        {0x80070005, "HResult(5 Access is denied.)"},
        {0x80070002, "HResult(2 The system cannot find the file specified.)"},
        {0x80070000, "HResult()"},
    };
    // The cases are written unsigned and cast to the signed type hresultText takes; a failing
    // value is printed in hex.
    for (const auto& [hr, expected] : cases)
        EXPECT_EQ(hresultText(static_cast<std::int32_t>(hr)), expected) << std::hex << hr;
}

TEST(SystemErrorText, NumberThenMessageWithoutLineEnd) {
    // Zero gives an empty string rather than "0". A code with a system text gives the number, a
    // space and that text with its line end removed; a code without one gives the unsigned number
    // alone.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, ""},
        {2, "2 The system cannot find the file specified."},
        {5, "5 Access is denied."},
        {0xDEADBEEF, "3735928559"},  // no system text: the unsigned number alone
        {4294967295u, "4294967295"},
    };
    for (const auto& [code, expected] : cases) EXPECT_EQ(systemErrorText(code), expected) << code;
}

TEST(SystemErrorText, LastErrorTextReadsThisThreadsLastError) {
    // The thread's last error is set directly; setting 0 again yields the empty text, as
    // systemErrorText(0) does.
    win32::SetLastError(2);
    EXPECT_EQ(lastErrorText(), "2 The system cannot find the file specified.");
    win32::SetLastError(0);
    EXPECT_EQ(lastErrorText(), "");
}

// ---- the exception being handled ----

struct Unrelated {};

// Outside any catch block there is no exception to describe.
TEST(CurrentExceptionText, OutsideAnyHandler) { EXPECT_EQ(currentExceptionText(), "no current exception"); }

TEST(CurrentExceptionText, EachThrownKind) {
    // Static, so the address thrown as a pointer stays valid after the lambda returns.
    static int target = 0;
    struct Case {
        const char* name;
        std::function<void()> raise;
        std::string expected;
    };
    // Standard exceptions give what(); int, char pointer and std::string get their kind as a
    // prefix; any pointer, typed or not, gives one fixed text; an error code, alone or wrapped in
    // ZirkPublic::Exception, gives its name, or its number in parentheses when it has no name;
    // long and a plain struct fall through to the catch-all text.
    const Case cases[] = {
        {"std::runtime_error", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
        {"std::out_of_range", [] { throw std::out_of_range("index 9"); }, "index 9"},
        {"int", [] { throw 7; }, "int exception: 7"},
        {"negative int", [] { throw -3; }, "int exception: -3"},
        {"const char*", [] { throw "plain text"; }, "char* exception: plain text"},
        {"std::string", [] { throw std::string("owned text"); }, "string exception: owned text"},
        {"untyped pointer", [] { throw static_cast<const void*>(&target); }, "unknown pointer exception"},
        {"typed pointer", [] { throw &target; }, "unknown pointer exception"},
        {"error code", [] { throw EZKL_ErrorCode::Connect_NotConnected; }, "EZKL_ErrorCode::Connect_NotConnected"},
        {"unnamed error code", [] { throw static_cast<EZKL_ErrorCode>(8005); }, "EZKL_ErrorCode(8005)"},
        {"public exception", [] { throw ZirkPublic::Exception{104}; }, "EZKL_ErrorCode::API_NotRegistered"},
        {"long is not int", [] { throw 7L; }, "uknown exception"},
        {"struct", [] { throw Unrelated{}; }, "uknown exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "<nothing thrown>";
        try {
            c.raise();
        } catch (...) {
            // Read inside catch(...), where the thrown object is the current exception.
            text = currentExceptionText();
        }
        EXPECT_EQ(text, c.expected);
    }
    // Once the handler has ended, no exception is current again.
    EXPECT_EQ(currentExceptionText(), "no current exception");
}

// ---- error-code reactions ----

std::string checkErrorText(EZKL_ErrorCode code, const char* context) {
    // Returns the message of the std::runtime_error that CheckError throws.
    return messageOf<std::runtime_error>([&] { CheckError(code, context); });
}

TEST(CheckError, ThrowsForEveryNonZeroCode) {
    // None never throws, with or without a context.
    EXPECT_NO_THROW(CheckError(EZKL_ErrorCode::None, nullptr));
    EXPECT_NO_THROW(CheckError(EZKL_ErrorCode::None, "Unable to start"));
    // A null context becomes "CheckError", while an empty one is kept as it is, so that message
    // starts with ": ".
    EXPECT_EQ(checkErrorText(EZKL_ErrorCode::Connect_NotConnected, nullptr),
              "CheckError: EZKL_ErrorCode::Connect_NotConnected");
    EXPECT_EQ(checkErrorText(static_cast<EZKL_ErrorCode>(8005), "Unable to submit"),
              "Unable to submit: EZKL_ErrorCode(8005)");
    EXPECT_EQ(checkErrorText(static_cast<EZKL_ErrorCode>(-1), ""), ": EZKL_ErrorCode(-1)");
}

class WarnErrorTest : public ::testing::Test {
protected:
    // Collects every captured text and, at the same time, expects each line to be a warning.
    std::vector<std::string> warnings() const {
        std::vector<std::string> texts;
        for (const auto& line : capture.lines()) {
            EXPECT_EQ(line.level, LogSeverity::Warning) << line.text;
            texts.push_back(line.text);
        }
        return texts;
    }

    LogCapture capture;
};

TEST_F(WarnErrorTest, WithoutIgnoreListLogsEveryNonZeroCode) {
    // 0 logs nothing, so these six codes give five lines. 1, 7 and 9000 print their names; 8005
    // and -1 have none and print their numbers.
    const std::int32_t codes[] = {0, 1, 7, 8005, 9000, -1};
    for (auto code : codes) WarnError(static_cast<EZKL_ErrorCode>(code), nullptr);
    // A null ignore list with a count of 3 still logs, because without a list nothing is ignored.
    WarnError(EZKL_ErrorCode::Compositor_DeviceMismatch, "Unable to refresh adapter id", nullptr, 3);
    const std::vector<std::string> expected = {
        "WarnError: EZKL_ErrorCode::Connection_General",
        "WarnError: EZKL_ErrorCode::Connect_NotConnected",
        "WarnError: EZKL_ErrorCode(8005)",
        "WarnError: EZKL_ErrorCode::UnknownError",
        "WarnError: EZKL_ErrorCode(-1)",
        "Unable to refresh adapter id: EZKL_ErrorCode::Compositor_DeviceMismatch",
    };
    EXPECT_EQ(warnings(), expected);
}

TEST_F(WarnErrorTest, IgnoresOnlyTheFirstCountEntriesOfTheList) {
    // With a count of 2 only 7 and 1003 are checked, so Connect_NotConnected and Data_NoUpdate are
    // silenced, while API_NotRegistered, whose 104 sits third, is logged. A count of 0 ignores
    // nothing, and None is never logged.
    const std::int32_t ignore[] = {7, 1003, 104};
    WarnError(EZKL_ErrorCode::Connect_NotConnected, "poll", ignore, 2);
    WarnError(EZKL_ErrorCode::Data_NoUpdate, "poll", ignore, 2);
    WarnError(EZKL_ErrorCode::API_NotRegistered, "poll", ignore, 2);  // third entry is past the count
    WarnError(EZKL_ErrorCode::Connect_NotConnected, "poll", ignore, 0);
    WarnError(EZKL_ErrorCode::None, "poll", ignore, 0);
    const std::vector<std::string> expected = {
        "poll: EZKL_ErrorCode::API_NotRegistered",
        "poll: EZKL_ErrorCode::Connect_NotConnected",
    };
    EXPECT_EQ(warnings(), expected);
}

// The death-test child cannot hand captured lines back, so it echoes them on its standard error stream.
void stderrSink(LogSeverity level, const std::string& text) {
    // Prints the level as a number so the death-test pattern can match it; the flush gets the line
    // out before the process ends.
    std::fprintf(stderr, "[level %d] %s\n", static_cast<int>(level), text.c_str());
    std::fflush(stderr);
}

TEST(FatalErrorDeathTest, LogsTheExceptionAndEndsTheProcessWithCode123) {
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* expectedLine;
    };
    // The text after "Fatal error" is what currentExceptionText gives; a non-empty place adds " in
    // <place>" before the colon.
    const Case cases[] = {
        {"with a place",
         [] {
             try {
                 throw std::runtime_error("disk on fire");
             } catch (...) {
                 FatalError("frame thread");
             }
         },
         "\\[level 0\\] Fatal error in frame thread: disk on fire"},
        {"without a place",
         [] {
             try {
                 throw 7;
             } catch (...) {
                 FatalError("");
             }
         },
         "\\[level 0\\] Fatal error: int exception: 7"},
        {"outside a handler", [] { FatalError(""); }, "\\[level 0\\] Fatal error: no current exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In each child the sink is set first and then the case runs. The child must exit with
        // 123, and its standard error must match the pattern, which is a regular expression, hence
        // the escaped brackets.
        EXPECT_EXIT(
            {
                setLogSink(&stderrSink);
                c.run();
            },
            ::testing::ExitedWithCode(123), c.expectedLine);
    }
}

// ---- UTF conversions ----

TEST(Utf, RoundTripsIncludingCharactersBeyondTheBasicPlane) {
    // Each pair must convert both ways. The four-byte sequences become surrogate pairs, and the
    // zero inside the last case survives because the std::string overloads use the full length.
    const std::pair<std::string, std::u16string> cases[] = {
        {"", u""},
        {"plain ascii", u"plain ascii"},
        {"Gr\xC3\xBC\xC3\x9F" "e", u"Gr\u00FC\u00DFe"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},
        {"\xF0\x9F\x98\x80", std::u16string{char16_t(0xD83D), char16_t(0xDE00)}},
        {"\xF4\x8F\xBF\xBF", std::u16string{char16_t(0xDBFF), char16_t(0xDFFF)}},  // U+10FFFF
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& [utf8, utf16] : cases) {
        SCOPED_TRACE(utf8);
        EXPECT_EQ(toUtf16(utf8), utf16);
        EXPECT_EQ(toUtf8(utf16), utf8);
    }
}

TEST(Utf, ZeroTerminatedStringStopsAtItsZero) {
    // A null pointer converts to an empty string, and the pointer overload stops at the first zero
    // byte.
    const char* none = nullptr;
    EXPECT_EQ(toUtf16(none), u"");
    EXPECT_EQ(toUtf16("ab\0cd"), u"ab");
    EXPECT_EQ(toUtf16("\xC3\xA9t\xC3\xA9"), u"\u00E9t\u00E9");
}

TEST(Utf, MalformedUtf8Throws) {
    // Each row is invalid UTF-8 in a different way, and all of them throw std::range_error with
    // the same text.
    const std::pair<const char*, std::string> cases[] = {
        {"lone continuation byte", "\x80"},
        {"truncated sequence", "ok\xC3"},
        {"invalid byte", "\xFF"},
        {"overlong slash", "\xC0\xAF"},
        {"encoded surrogate", "\xED\xA0\x80"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(messageOf<std::range_error>([&] { toUtf16(bytes); }), "bad conversion");
    }
}

TEST(Utf, UnpairedSurrogateThrows) {
    // Surrogates must come as a high one followed by a low one; a high one followed by a letter,
    // or a low one before a high one, is refused just like a lone one.
    const std::pair<const char*, std::u16string> cases[] = {
        {"lone high", std::u16string{char16_t(0xD800)}},
        {"lone low", std::u16string{char16_t(0xDC00)}},
        {"high then letter", std::u16string{char16_t(0xD83D), u'a'}},
        {"low before high", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}},
    };
    for (const auto& [name, chars] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(messageOf<std::range_error>([&] { toUtf8(chars); }), "bad conversion");
    }
}

// ---- UUIDs and process id ----

TEST(RandomUuidString, VersionFourLayoutAndFreshEachCall) {
    constexpr int kCount = 200;
    std::set<std::string> seen;
    // For each of the 36 positions, the set of characters seen there across all draws.
    std::vector<std::set<char>> digitsAt(36);
    for (int i = 0; i < kCount; ++i) {
        const std::string uuid = randomUuidString();
        ASSERT_EQ(uuid.size(), 36u) << uuid;
        for (std::size_t p = 0; p < uuid.size(); ++p) {
            // Dashes sit at 8, 13, 18 and 23; every other position holds a lowercase hex digit.
            if (p == 8 || p == 13 || p == 18 || p == 23) {
                EXPECT_EQ(uuid[p], '-') << uuid;
                continue;
            }
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(uuid[p])) || (uuid[p] >= 'a' && uuid[p] <= 'f'))
                << uuid;
            digitsAt[p].insert(uuid[p]);
        }
        // Position 14 holds the version, always 4, and position 19 holds the variant, one of 8, 9,
        // a or b.
        EXPECT_EQ(uuid[14], '4') << uuid;
        EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
        seen.insert(uuid);
    }
    // 200 draws must give 200 distinct strings.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
    // Apart from the version and variant, every digit is random; 200 draws never leave one fixed.
    for (std::size_t p = 0; p < digitsAt.size(); ++p) {
        if (p == 8 || p == 13 || p == 14 || p == 18 || p == 23) continue;
        EXPECT_GT(digitsAt[p].size(), 1u) << "position " << p;
    }
    // Across 200 draws, all four variant digits are expected to appear at position 19.
    EXPECT_EQ(digitsAt[19].size(), 4u);
}

// Compared with getpid of the running process.
TEST(CurrentProcessId, IsThisProcess) { EXPECT_EQ(currentProcessId(), static_cast<std::uint32_t>(::getpid())); }

}  // namespace
