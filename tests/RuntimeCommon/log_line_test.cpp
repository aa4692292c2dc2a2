/*
 * Checks the logging and error-composing helpers by their visible output. A LogLine gathers
 * streamed values and sends one line with its severity when it is destroyed at the end of its
 * statement. LogCapture records what reaches the log, so each test can compare level and text.
 * ErrorStream, made by makeErrorStream, collects text the same way but throws it as
 * std::runtime_error when the statement ends, unless an exception from that statement is already
 * leaving. The pointer and type-name text forms used by both are checked on their own at the end.
 * Fixture tests share one capture and read only what their own statements sent.
 */
#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/LogEntry.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/TextForms.h"
#include "RuntimeCommon/TypeName.h"
#include "support/Expect.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace logtest {
// Empty type whose only use is to check how typeName prints a name inside a namespace.
struct Sample {};
}  // namespace logtest

namespace {

using zirktest::CapturedLine;
using zirktest::LogCapture;
using zirktest::messageOf;

// Builds a pointer from a plain number so the pointer cases can state exact hex digits; the
// pointer is only formatted, never dereferenced.
const void* pointerAt(std::uintptr_t address) { return reinterpret_cast<const void*>(address); }

// Each case appends one value after a fixed prefix; the line must carry exactly the expected text.
struct AppendCase {
    const char* name;
    // Streams one value into a line that already holds the prefix "value="; expected is only the
    // text after that prefix.
    std::function<void(LogLine&)> append;
    std::string expected;
};

class LogLineTest : public ::testing::Test {
protected:
    // The only line sent; fails when not exactly one was sent.
    CapturedLine onlyLine() const {
        const auto lines = capture.lines();
        EXPECT_EQ(lines.size(), 1u);
        // When the count is wrong the expectation above has already failed; the placeholder keeps
        // later checks from reading an empty vector and makes the mismatch easy to see.
        return lines.empty() ? CapturedLine{LogSeverity::Error, "<nothing sent>"} : lines.front();
    }

    // Records every line sent while the fixture lives; tests read it with lines() and empty it
    // with clear().
    LogCapture capture;
};

// Empty text of each kind, including a null char pointer and appending only empty strings, must
// send no line at all rather than a blank one.
TEST_F(LogLineTest, EmptyLineSendsNothing) {
    { LogLine(LogSeverity::Error, ""); }
    { LogLine(LogSeverity::Warning, std::string()); }
    {
        const std::string empty;
        LogLine(LogSeverity::Debug, empty) << "" << std::string();
    }
    {
        const char* none = nullptr;
        // A null C string is accepted as the first value and treated as empty text.
        LogLine(LogSeverity::Debug, none);
    }
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(LogLineTest, SendsOneLineWhenTheStatementEnds) {
    const std::string name = "ZIRK-1b4e28ba-2fa1-41d2-883f-0016d3cca427";
    // The unnamed temporary is destroyed at the semicolon, which is when the line is sent, so
    // onlyLine already sees it.
    LogLine(LogSeverity::Debug, "Created sync signal ") << name;
    const auto line = onlyLine();
    EXPECT_EQ(line.level, LogSeverity::Debug);
    EXPECT_EQ(line.text, "Created sync signal " + name);
}

TEST_F(LogLineTest, KeepsTheLevelOfEveryLine) {
    const LogSeverity levels[] = {LogSeverity::Error, LogSeverity::Warning, LogSeverity::Debug, LogSeverity::Perf,
                                  LogSeverity::Research};
    // The level is also appended as its integer; the loop below expects 0 to 4 in array order, so
    // this pins the enumerators' values as well as the levels.
    for (auto level : levels) LogLine(level, "level ") << static_cast<std::int64_t>(level);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 5u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].level, levels[i]);
        EXPECT_EQ(lines[i].text, "level " + std::to_string(i));
    }
}

TEST_F(LogLineTest, AppendsEachKindOfValueInItsTextForm) {
    const char* variable = "held in a variable";
    char buffer[] = "mutable";
    const std::string lvalue = "lvalue";
    // Each value type has its own text form: floats get six decimals (2/3 gives 0.666667),
    // pointers sixteen upper-case hex digits padded with zeros, known enum values their qualified
    // name, unknown ones the type name with the number, and flag types the number followed by each
    // set flag's name.
    const AppendCase cases[] = {
        {"string literal", [](LogLine& l) { l << "literal"; }, "literal"},
        {"const char* variable", [&](LogLine& l) { l << variable; }, "held in a variable"},
        {"char* variable", [&](LogLine& l) { l << static_cast<char*>(buffer); }, "mutable"},
        {"std::string", [&](LogLine& l) { l << lvalue; }, "lvalue"},
        {"temporary std::string", [](LogLine& l) { l << std::string("temporary"); }, "temporary"},
        {"char", [](LogLine& l) { l << 'x'; }, "x"},
        {"negative int", [](LogLine& l) { l << -5; }, "-5"},
        {"zero", [](LogLine& l) { l << 0; }, "0"},
        {"uint32 max", [](LogLine& l) { l << std::numeric_limits<std::uint32_t>::max(); }, "4294967295"},
        {"int64 min", [](LogLine& l) { l << std::numeric_limits<std::int64_t>::min(); }, "-9223372036854775808"},
        {"int64 max", [](LogLine& l) { l << std::numeric_limits<std::int64_t>::max(); }, "9223372036854775807"},
        {"uint64 max", [](LogLine& l) { l << std::numeric_limits<std::uint64_t>::max(); }, "18446744073709551615"},
        {"size_t", [](LogLine& l) { l << std::size_t{1024}; }, "1024"},
        {"float one half", [](LogLine& l) { l << 0.5f; }, "0.500000"},
        {"float rounds to six decimals", [](LogLine& l) { l << 2.0f / 3.0f; }, "0.666667"},
        {"negative float", [](LogLine& l) { l << -1.25f; }, "-1.250000"},
        {"pointer", [](LogLine& l) { l << pointerAt(0x1234ABCDu); }, "000000001234ABCD"},
        {"null pointer", [](LogLine& l) { l << pointerAt(0); }, "0000000000000000"},
        {"pointer with all bits", [](LogLine& l) { l << pointerAt(~std::uintptr_t{0}); }, "FFFFFFFFFFFFFFFF"},
        {"typed pointer", [](LogLine& l) { l << reinterpret_cast<int*>(0xBEEF); }, "000000000000BEEF"},
        {"error code 7", [](LogLine& l) { l << EZKL_ErrorCode::Connect_NotConnected; },
         "EZKL_ErrorCode::Connect_NotConnected"},
        {"error code 9999", [](LogLine& l) { l << static_cast<EZKL_ErrorCode>(9999); }, "EZKL_ErrorCode(9999)"},
        {"data type", [](LogLine& l) { l << EZKL_DataType::Metrics; }, "EZKL_DataType::Metrics"},
        {"client capabilities", [](LogLine& l) { l << static_cast<EZKL_ClientCapabilities>(3); },
         "EZKL_ClientCapabilities(3, Gaze, Orientation)"},
        {"research capabilities", [](LogLine& l) { l << EZKL_ResearchCapabilities::PositionImage; },
         "EZKL_ResearchCapabilities(2, PositionImage)"},
        {"recording options", [](LogLine& l) { l << RecordingOptions::BothTogether; },
         "RecordingOptions::BothTogether"},
        {"video type", [](LogLine& l) { l << VideoType::Pos; }, "VideoType::Pos"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's line so onlyLine sees just this case.
        capture.clear();
        {
            // The enclosing scope ends the line's life, which sends it before the capture is read
            // below.
            LogLine line(LogSeverity::Warning, "value=");
            c.append(line);
        }
        const auto line = onlyLine();
        EXPECT_EQ(line.level, LogSeverity::Warning);
        EXPECT_EQ(line.text, "value=" + c.expected);
    }
}

// The first constructor argument may be any appendable value, not only text, and gets the same
// text form as values added later with <<.
TEST_F(LogLineTest, FirstValueIsAppendedLikeAnyOther) {
    LogLine(LogSeverity::Error, -5) << " then " << 0.5f;
    LogLine(LogSeverity::Error, 'c') << 'd';
    LogLine(LogSeverity::Error, EZKL_ErrorCode::UnknownError);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "-5 then 0.500000");
    EXPECT_EQ(lines[1].text, "cd");
    EXPECT_EQ(lines[2].text, "EZKL_ErrorCode::UnknownError");
}

// Starting from short text or a single char still reserves room for at least 256 characters, so
// typical lines grow without reallocating; a first text longer than that must still arrive whole.
TEST_F(LogLineTest, FirstStringReservesRoomForTheWholeLine) {
    const std::string word = "ab";
    const char* cString = "ab";
    std::vector<std::pair<const char*, std::function<LogLine()>>> starts = {
        {"std::string", [&] { return LogLine(LogSeverity::Debug, word); }},
        {"char string", [&] { return LogLine(LogSeverity::Debug, cString); }},
        {"char", [] { return LogLine(LogSeverity::Debug, 'a'); }},
    };
    for (const auto& [name, start] : starts) {
        SCOPED_TRACE(name);
        // The lambda returns the LogLine by value; its capacity is checked here and the line is
        // sent when it leaves the loop body.
        LogLine line = start();
        EXPECT_GE(line.text().capacity(), 256u);
    }
    const std::string longer(300, 'x');
    LogLine line(LogSeverity::Debug, longer);
    EXPECT_EQ(line.text(), longer);
}

TEST_F(LogLineTest, TemporaryStringIsTakenOverWhole) {
    std::string composed(1000, 'r');  // long enough to live on the heap, so a move keeps its buffer
    const char* buffer = composed.data();
    // Comparing data pointers shows that the rvalue string's buffer is taken over rather than
    // copied into a newly reserved one.
    LogLine line(LogSeverity::Debug, std::move(composed));
    EXPECT_EQ(line.text().data(), buffer);
    line << std::string(" and more");
    EXPECT_EQ(line.text(), std::string(1000, 'r') + " and more");
}

// After a move only the target sends; the moved-from source must stay silent when it is destroyed,
// so exactly one line holding both parts appears.
TEST_F(LogLineTest, MovedFromLineSendsNothing) {
    {
        LogLine first(LogSeverity::Warning, "once");
        LogLine second(std::move(first));
        second << " only";
    }
    const auto line = onlyLine();
    EXPECT_EQ(line.level, LogSeverity::Warning);
    EXPECT_EQ(line.text, "once only");
}

// Sink that throws on every line it is given.
void throwingSink(LogSeverity, const std::string&) { throw std::runtime_error("sink failed"); }

// An exception from the installed sink must stay inside LogLine and sendLog; the last call
// replaces the throwing sink before later tests run.
TEST(LogEntry, AFailingDestinationNeverReachesTheCodeThatLogs) {
    setLogSink(&throwingSink);
    EXPECT_NO_THROW(LogLine(LogSeverity::Error, "lost line"));
    EXPECT_NO_THROW(sendLog(LogSeverity::Debug, "lost too"));
    setLogSink(nullptr);
}

// ---- ErrorStream ----

TEST(ErrorStream, ThrowsItsTextAtTheEndOfTheStatement) {
    // makeErrorStream returns a temporary that throws when it is destroyed at the semicolon;
    // messageOf is given the exception type to expect, and the text it yields is compared.
    EXPECT_EQ(messageOf<std::runtime_error>([] { makeErrorStream("Invalid handle"); }), "Invalid handle");
    EXPECT_EQ(messageOf<std::runtime_error>([] { makeErrorStream(std::string("composed before")); }),
              "composed before");
    const char* context = "held in a variable";
    EXPECT_EQ(messageOf<std::runtime_error>([&] { makeErrorStream(context) << ": " << 42; }), "held in a variable: 42");

    // The flag shows the throw happens at the end of that very statement, not at the end of the
    // enclosing block.
    bool reachedNextStatement = false;
    try {
        makeErrorStream("stop");
        reachedNextStatement = true;
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(reachedNextStatement);
}

// Unlike LogLine, ErrorStream formats numbers with default stream rules: 0.5 stays 0.5, six
// significant digits, and scientific form for 12345678. Pointers and enums still use the shared
// text forms.
TEST(ErrorStream, WritesValuesWithStreamFormatting) {
    struct Case {
        const char* name;
        std::function<void()> compose;
        std::string expected;
    };
    const Case cases[] = {
        {"float one half", [] { makeErrorStream("v=") << 0.5f; }, "v=0.5"},
        {"six significant digits", [] { makeErrorStream("v=") << 2.0 / 3.0; }, "v=0.666667"},
        {"large double", [] { makeErrorStream("v=") << 12345678.0; }, "v=1.23457e+07"},
        {"negative int", [] { makeErrorStream("v=") << -5; }, "v=-5"},
        {"uint64 max", [] { makeErrorStream("v=") << std::numeric_limits<std::uint64_t>::max(); },
         "v=18446744073709551615"},
        {"char", [] { makeErrorStream("v=") << 'q'; }, "v=q"},
        {"std::string", [] { makeErrorStream("v=") << std::string("text"); }, "v=text"},
        {"pointer", [] { makeErrorStream("v=") << pointerAt(0xABCDEF); }, "v=0000000000ABCDEF"},
        {"null pointer", [] { makeErrorStream("v=") << pointerAt(0); }, "v=0000000000000000"},
        {"error code", [] { makeErrorStream("v=") << static_cast<EZKL_ErrorCode>(8005); }, "v=EZKL_ErrorCode(8005)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messageOf<std::runtime_error>(c.compose), c.expected);
    }
}

// Throws while the stream's operands are evaluated, after the stream exists but before anything is
// appended.
int failWhileComposing() { throw std::logic_error("first failure"); }

// Since C++17 the left operand of << is evaluated first, so the stream is alive when the
// logic_error starts. Its destructor then runs during unwinding and must not throw, because a
// throw there would end the program. The second catch would show it if a runtime_error replaced
// the first failure.
TEST(ErrorStream, AnExceptionAlreadyLeavingTheStatementWins) {
    std::string caught;
    try {
        makeErrorStream("never thrown ") << failWhileComposing();
    } catch (const std::logic_error& e) {
        caught = e.what();
    } catch (const std::runtime_error& e) {
        caught = std::string("runtime_error: ") + e.what();
    }
    EXPECT_EQ(caught, "first failure");
}

// Composes and handles its own error from a destructor that may run while another exception unwinds.
struct ComposesInDestructor {
    std::string* seen;
    // The stream is created inside this destructor while the outer logic_error is unwinding, yet
    // it must still throw; its own try block here catches that throw.
    ~ComposesInDestructor() {
        try {
            makeErrorStream("inner ") << 1;
        } catch (const std::runtime_error& e) {
            *seen = e.what();
        }
    }
};

TEST(ErrorStream, StillThrowsToItsOwnHandlerDuringUnwinding) {
    std::string seen;
    try {
        // Destroyed while the outer logic_error leaves this try block.
        ComposesInDestructor guard{&seen};
        throw std::logic_error("outer");
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()), "outer");
    }
    // Set only if the destructor's own handler received the inner text.
    EXPECT_EQ(seen, "inner 1");
}

// Only the move target throws, once, with the text from both parts; the moved-from source must
// throw nothing when its scope ends.
TEST(ErrorStream, MovedFromStreamThrowsNothing) {
    int thrown = 0;
    int unexpected = 0;
    try {
        // The source lives in the outer try, so a throw from its destructor is counted as
        // unexpected.
        ErrorStream source = makeErrorStream("moved");
        try {
            ErrorStream target(std::move(source));
            target << " on";
        } catch (const std::runtime_error& e) {
            ++thrown;
            EXPECT_EQ(std::string(e.what()), "moved on");
        }
    } catch (...) {
        ++unexpected;  // the moved-from source threw at the end of its scope
    }
    EXPECT_EQ(thrown, 1);
    EXPECT_EQ(unexpected, 0);
}

// ---- text forms ----

TEST(TextForms, PointerIsSixteenUpperCaseHexDigits) {
    // Zero and all-ones pin the fixed width of sixteen digits, both padded and unpadded.
    EXPECT_EQ(pointerText(nullptr), "0000000000000000");
    EXPECT_EQ(pointerText(pointerAt(0xabcdef)), "0000000000ABCDEF");
    EXPECT_EQ(pointerText(pointerAt(~std::uintptr_t{0})), "FFFFFFFFFFFFFFFF");
}

TEST(TextForms, TypeNamesAreReadable) {
    // Type names keep their namespaces, put const after the type and have no space before '*'.
    EXPECT_EQ(typeName<logtest::Sample>(), "logtest::Sample");
    EXPECT_EQ(typeName<const logtest::Sample* const*>(), "logtest::Sample const* const*");
    EXPECT_EQ(typeName<int>(), "int");
}

}  // namespace
