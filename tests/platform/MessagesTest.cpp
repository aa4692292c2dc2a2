// The thread-local last error, and the system message texts of FormatMessageW with LocalFree.

#include "WideText.h"

#include "platform/Kernel.h"
#include "platform/TestControl.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>

using namespace win32;
using platformtest::shown;
using platformtest::widened;

namespace {

// The texts come from the system table alone, with inserts such as %1 left as they stand; this is
// why the expected texts for 193 and 317 still contain %1 and %2.
constexpr DWORD kSystemFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
// With ALLOCATE_BUFFER the output argument is read as the address of a pointer that receives a
// text to be freed with LocalFree. The size argument then sets no limit, so callers pass 0.
constexpr DWORD kAllocatingFlags = kSystemFlags | FORMAT_MESSAGE_ALLOCATE_BUFFER;

// The message text as the system's own callers ask for it (allocated, freed with LocalFree).
std::u16string allocatedMessage(DWORD id, DWORD* count = nullptr) {
    // Null until the call succeeds; on failure it is neither read nor freed.
    LPWSTR text = nullptr;
    // The cast passes &text where a buffer is expected, as ALLOCATE_BUFFER requires. n counts the
    // characters without the terminating zero, and is 0 on failure.
    const DWORD n = FormatMessageW(kAllocatingFlags, nullptr, id, LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&text),
                                   0, nullptr);
    // The count is reported even when it is 0, so a caller can tell a failed call apart from the
    // empty text that is returned for it.
    if (count != nullptr) *count = n;
    if (n == 0) return {};
    // Exactly n characters are copied, so the terminating zero is not part of the string and is
    // checked separately.
    std::u16string result(text, n);
    EXPECT_EQ(text[n], u'\0') << "the text is zero-terminated";
    // The text is copied out before this, because it must not be read once it is freed. LocalFree
    // gives null back on success.
    EXPECT_EQ(LocalFree(text), nullptr);
    return result;
}

}  // namespace

// The last error is kept per thread. A failure on another thread neither sees nor changes this
// thread's value.
TEST(LastError, BelongsToTheThreadThatSetIt) {
    SetLastError(ERROR_ACCESS_DENIED);
    // Starts nonzero, so the check below shows that the other thread really read 0 and did not
    // simply leave this value untouched.
    DWORD seenByOther = 1;
    DWORD otherAfterFailure = 0;
    std::thread other([&] {
        // Read before anything has failed on that thread, so it shows the value a new thread
        // starts with.
        seenByOther = GetLastError();
        CloseHandle(nullptr);  // fails with ERROR_INVALID_HANDLE on this thread only
        otherAfterFailure = GetLastError();
    });
    // The join makes the other thread's writes visible here before they are checked.
    other.join();
    EXPECT_EQ(seenByOther, ERROR_SUCCESS) << "a new thread starts with no error";
    EXPECT_EQ(otherAfterFailure, ERROR_INVALID_HANDLE);
    // The value set before the other thread started is unchanged by that thread's failure.
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

struct MessageCase {
    DWORD id;
    // The tests append CR LF themselves, since each system text ends with it.
    const char* text;  // without the line end
};

// Prints only the id, so a failing case is named by its number instead of as a byte dump of the
// struct.
inline void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.id; }

class SystemMessage : public ::testing::TestWithParam<MessageCase> {};

// The English texts Windows gives for these numbers, written out independently of the table in the stand-in.
INSTANTIATE_TEST_SUITE_P(
    WindowsTexts, SystemMessage,
    ::testing::Values(
        MessageCase{0, "The operation completed successfully."}, MessageCase{1, "Incorrect function."},
        MessageCase{2, "The system cannot find the file specified."},
        MessageCase{3, "The system cannot find the path specified."},
        MessageCase{4, "The system cannot open the file."}, MessageCase{5, "Access is denied."},
        MessageCase{6, "The handle is invalid."},
        MessageCase{8, "Not enough memory resources are available to process this command."},
        MessageCase{31, "A device attached to the system is not functioning."},
        MessageCase{32, "The process cannot access the file because it is being used by another process."},
        MessageCase{33,
                    "The process cannot access the file because another process has locked a portion of the file."},
        MessageCase{80, "The file exists."}, MessageCase{87, "The parameter is incorrect."},
        MessageCase{112, "There is not enough space on the disk."},
        MessageCase{122, "The data area passed to a system call is too small."},
        MessageCase{123, "The filename, directory name, or volume label syntax is incorrect."},
        MessageCase{126, "The specified module could not be found."},
        MessageCase{127, "The specified procedure could not be found."},
        MessageCase{131, "An attempt was made to move the file pointer before the beginning of the file."},
        MessageCase{183, "Cannot create a file when that file already exists."},
        MessageCase{206, "The filename or extension is too long."}, MessageCase{258, "The wait operation timed out."},
        MessageCase{317,
                    "The system cannot find message text for message number 0x%1 in the message file for %2."},
        MessageCase{1004, "Invalid flags."}, MessageCase{1056, "An instance of the service is already running."},
        MessageCase{1060, "The specified service does not exist as an installed service."},
        MessageCase{1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
        MessageCase{1117, "The request could not be performed because of an I/O device error."},
        MessageCase{1921, "The name of the file cannot be resolved by the system."},
        MessageCase{193, "%1 is not a valid Win32 application."},
        MessageCase{487, "Attempt to access invalid address."},
        MessageCase{1058, "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it."},
        MessageCase{1065, "The database specified does not exist."},
        MessageCase{1132, "The base address or the file offset specified does not have the proper alignment."},
        MessageCase{1305, "The revision level is unknown."},
        MessageCase{1338, "The security descriptor structure is invalid."},
        MessageCase{1400, "Invalid window handle."}, MessageCase{1407, "Cannot find window class."},
        MessageCase{1410, "Class already exists."}, MessageCase{1413, "Invalid index."},
        MessageCase{1814, "The specified resource name cannot be found in the image file."},
        MessageCase{1722, "The RPC server is unavailable."}, MessageCase{170, "The requested resource is in use."},
        MessageCase{2000, "The pixel format is invalid."}),
    [](const ::testing::TestParamInfo<MessageCase>& c) { return "Error" + std::to_string(c.param.id); });

TEST_P(SystemMessage, IsTheWindowsTextEndingInCrLf) {
    // With CR LF appended, "Access is denied." becomes 19 characters.
    const std::u16string expected = widened(GetParam().text) + u"\r\n";
    DWORD count = 0;
    const std::u16string text = allocatedMessage(GetParam().id, &count);
    EXPECT_EQ(shown(text), shown(expected));
    // The count covers the text and its CR LF, e.g. 19 for id 5, but not the zero.
    EXPECT_EQ(count, expected.size()) << "the count leaves out the terminating zero";
}

// The size given is the text length plus one for the zero; for id 5 that is 20. The # fill shows
// any write past it.
TEST_P(SystemMessage, FillsACallersBufferOfExactlyTheNeededSize) {
    const std::u16string expected = widened(GetParam().text) + u"\r\n";
    // 200 is enough for the longest text in the table plus CR LF, the zero and one sentinel.
    std::array<WCHAR, 200> buffer;
    buffer.fill(u'#');
    const auto size = static_cast<DWORD>(expected.size() + 1);
    const DWORD n = FormatMessageW(kSystemFlags, nullptr, GetParam().id, 0, buffer.data(), size, nullptr);
    ASSERT_EQ(n, expected.size());
    EXPECT_EQ(shown(std::u16string(buffer.data(), n)), shown(expected));
    // The zero goes into the last character of the given size.
    EXPECT_EQ(buffer[n], u'\0');
    // The sentinel just past the given size must still be #.
    EXPECT_EQ(buffer[n + 1], u'#') << "nothing is written past the given size";
}

TEST(FormatMessage, BufferOneShortFailsWithInsufficientBuffer) {
    const std::u16string expected = u"Access is denied.\r\n";
    std::array<WCHAR, 64> buffer{};
    SetLastError(0);
    // A size of 19 for a 19-character text leaves no room for the zero, so the call fails rather
    // than cutting the text short.
    EXPECT_EQ(FormatMessageW(kSystemFlags, nullptr, ERROR_ACCESS_DENIED, 0, buffer.data(),
                             static_cast<DWORD>(expected.size()), nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(FormatMessage, NumberWithoutTextGivesNothingAndMessageNotFound) {
    // None of these numbers has a text in the system table.
    for (DWORD id : {48879u, 0x3FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(id);
        // Starts as an address no allocation would return, so the last check shows that the failed
        // call left the output untouched.
        LPWSTR text = reinterpret_cast<LPWSTR>(&id);  // must not be replaced by a text
        SetLastError(0);
        EXPECT_EQ(FormatMessageW(kAllocatingFlags, nullptr, id, LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&text), 0,
                                 nullptr),
                  0u);
        // This error's own text is case 317 above.
        EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
        EXPECT_EQ(text, reinterpret_cast<LPWSTR>(&id));
    }
}

TEST(FormatMessage, RefusesWhatItCannotDo) {
    std::array<WCHAR, 64> buffer{};
    // Each case lacks one thing the call needs: a system table to read from, or a place to write
    // to.
    struct Case {
        const char* what;
        DWORD flags;
        LPWSTR out;
    } cases[] = {
        {"no FROM_SYSTEM (a caller's message source)", FORMAT_MESSAGE_IGNORE_INSERTS, buffer.data()},
        {"no output", kSystemFlags, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        // ERROR_FILE_NOT_FOUND does have a text, so each failure comes only from the flags or the
        // output.
        EXPECT_EQ(FormatMessageW(c.flags, nullptr, ERROR_FILE_NOT_FOUND, 0, c.out,
                                 static_cast<DWORD>(buffer.size()), nullptr),
                  0u);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST(LocalFree, ReturnsNullOnSuccessAndAcceptsNull) {
    // A null argument counts as success and returns null.
    EXPECT_EQ(LocalFree(nullptr), nullptr);
    LPWSTR text = nullptr;
    ASSERT_NE(FormatMessageW(kAllocatingFlags, nullptr, ERROR_FILE_NOT_FOUND, 0, reinterpret_cast<LPWSTR>(&text), 0,
                             nullptr),
              0u);
    EXPECT_EQ(LocalFree(text), nullptr);
}

TEST(LocalFree, InjectedFailureReturnsTheMemoryButStillFreesIt) {
    LPWSTR text = nullptr;
    ASSERT_NE(FormatMessageW(kAllocatingFlags, nullptr, ERROR_FILE_NOT_FOUND, 0, reinterpret_cast<LPWSTR>(&text), 0,
                             nullptr),
              0u);
    // The test control makes the next LocalFree report failure with ERROR_INVALID_HANDLE.
    win32::testing::failNextCalls("LocalFree", ERROR_INVALID_HANDLE);
    // Under the address sanitizer a leak here fails the run.
    EXPECT_EQ(LocalFree(text), static_cast<HLOCAL>(text));
    // The last error is the injected one.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}
