// Where the process's executable is (GetModuleFileNameW) and the machine's application-data folder
// (SHGetKnownFolderPath).

#include "WideText.h"

#include "platform/Kernel.h"
#include "platform/Shell.h"
#include "platform/TestControl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

using namespace win32;
using platformtest::shown;
using platformtest::widened;

namespace {

// Fills each buffer before a call, so any cell still holding '#' afterwards is one
// GetModuleFileNameW never wrote.
constexpr WCHAR kSentinel = u'#';

class ModuleFileName : public ::testing::Test {
protected:
    // Clears any path set by setModuleFileName, even when an assertion ended the test early, so
    // the next test sees the real executable again.
    void TearDown() override { win32::testing::clearModuleFileName(); }
};

}  // namespace

TEST_F(ModuleFileName, IsTheRunningExecutable) {
    // /proc/self/exe resolves to the running executable. The 16 spare cells leave room for the
    // terminator at n and keep the sentinel at n + 1.
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<WCHAR> buffer(exe.size() + 16, kSentinel);
    // Setting an error first shows that a successful call resets the last error to ERROR_SUCCESS
    // instead of leaving the old value.
    SetLastError(ERROR_ACCESS_DENIED);
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    ASSERT_EQ(n, exe.size()) << "test folders are ASCII, so characters and bytes agree";
    EXPECT_EQ(shown(std::u16string(buffer.data(), n)), shown(widened(exe)));
    EXPECT_EQ(buffer[n], u'\0');
    EXPECT_EQ(buffer[n + 1], kSentinel);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
}

// One buffer size given to the call, with the count it must return, the text left before the zero
// and the last error.
struct TruncationCase {
    DWORD size;
    DWORD result;
    const char16_t* text;  // what the buffer holds before its terminating zero
    DWORD error;
};

// gtest prints parameters through this, so a failing case is named by its size only.
inline void PrintTo(const TruncationCase& c, std::ostream* os) { *os << "size " << c.size; }

class ModuleFileNameTruncation : public ModuleFileName, public ::testing::WithParamInterface<TruncationCase> {};

// The overridden path has 10 characters.
INSTANTIATE_TEST_SUITE_P(BufferSizes, ModuleFileNameTruncation,
                         ::testing::Values(TruncationCase{64, 10, u"/opt/a/app", ERROR_SUCCESS},
                                           TruncationCase{11, 10, u"/opt/a/app", ERROR_SUCCESS},
                                           TruncationCase{10, 10, u"/opt/a/ap", ERROR_INSUFFICIENT_BUFFER},
                                           TruncationCase{4, 4, u"/op", ERROR_INSUFFICIENT_BUFFER},
                                           TruncationCase{1, 1, u"", ERROR_INSUFFICIENT_BUFFER}),
                         [](const ::testing::TestParamInfo<TruncationCase>& c) {
                             // Names each case by its buffer size. With size 10, the 10-character
                             // path no longer fits beside its zero, so 9 characters are copied, 10
                             // is returned and ERROR_INSUFFICIENT_BUFFER is set. Size 11 fits
                             // exactly.
                             return "Size" + std::to_string(c.param.size);
                         });

TEST_P(ModuleFileNameTruncation, CutsAsWindowsDoes) {
    const auto& c = GetParam();
    win32::testing::setModuleFileName(u"/opt/a/app");
    // One cell more than the size passed, so buffer[c.size] is the first cell the call may not
    // touch. For size 4, "/op" fills cells 0–2, the zero is at 3 and cell 4 keeps '#'.
    std::vector<WCHAR> buffer(c.size + 1, kSentinel);
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer.data(), c.size), c.result);
    EXPECT_EQ(GetLastError(), c.error);
    const std::u16string expected = c.text;
    // For size 1 the expected text is empty, so only the zero in cell 0 is checked.
    EXPECT_EQ(shown(std::u16string(buffer.data(), expected.size())), shown(expected));
    EXPECT_EQ(buffer[expected.size()], u'\0') << "always terminated";
    EXPECT_EQ(buffer[c.size], kSentinel) << "nothing written past the given size";
}

TEST_F(ModuleFileName, ZeroSizeWritesNothing) {
    win32::testing::setModuleFileName(u"/opt/a/app");
    WCHAR untouched = kSentinel;
    // With size 0 there is no room even for the terminator: the call returns 0 and must leave the
    // single WCHAR alone.
    EXPECT_EQ(GetModuleFileNameW(nullptr, &untouched, 0), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(untouched, kSentinel);
}

TEST_F(ModuleFileName, OverrideIsReportedUntilCleared) {
    // Two é characters make the character count differ from the UTF-8 byte count, unlike the ASCII
    // case above.
    const std::u16string overridden = u"/opt/\u00E9t\u00E9/app";
    win32::testing::setModuleFileName(overridden);
    std::vector<WCHAR> buffer(4096);
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    EXPECT_EQ(shown(std::u16string(buffer.data(), n)), shown(overridden));

    win32::testing::clearModuleFileName();
    n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    EXPECT_EQ(shown(std::u16string(buffer.data(), n)),
              shown(widened(std::filesystem::read_symlink("/proc/self/exe").string())));
}

// The address of a local is a non-null module handle that names nothing, which gives
// ERROR_MOD_NOT_FOUND. A null buffer with a nonzero size gives ERROR_INVALID_PARAMETER.
TEST_F(ModuleFileName, OtherModulesAndMissingBuffersFail) {
    std::vector<WCHAR> buffer(64);
    int someModule = 0;
    EXPECT_EQ(GetModuleFileNameW(&someModule, buffer.data(), 64), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(GetModuleFileNameW(nullptr, nullptr, 64), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

namespace {

// Sets or unsets PROGRAMDATA for one test and puts back what was there.
class KnownFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty saved_ means the variable was unset, so TearDown unsets it rather than leaving
        // the last case's value.
        if (const char* value = std::getenv("PROGRAMDATA")) saved_ = value;
    }
    void TearDown() override {
        if (saved_)
            ::setenv("PROGRAMDATA", saved_->c_str(), 1);
        else
            ::unsetenv("PROGRAMDATA");
    }

    // The folder the stand-in reports for ProgramData, or the failing HRESULT as text.
    static std::string programData() {
        // Starts pointing at itself, a value no call returns, so the check below proves a failing
        // call writes nullptr.
        LPWSTR path = reinterpret_cast<LPWSTR>(&path);  // must be replaced either way
        const HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path);
        if (hr != S_OK) {
            EXPECT_EQ(path, nullptr);
            return "HRESULT " + std::to_string(hr);
        }
        // The caller owns the returned string and frees it with CoTaskMemFree once it is
        // converted.
        std::string text = shown(path);
        CoTaskMemFree(path);
        return text;
    }

private:
    std::optional<std::string> saved_;
};

}  // namespace

TEST_F(KnownFolder, ProgramDataComesFromTheVariableOrIsEtc) {
    struct Case {
        const char* variable;  // null: unset
        const char* folder;
    } cases[] = {
        {"/srv/zirk-data", "/srv/zirk-data"},
        {"/srv/zirk-data/", "/srv/zirk-data"},  // Windows gives the folder without a trailing separator
        {"/srv/zirk-data//", "/srv/zirk-data"},
        {"/", "/"},
        {"relative/data", "relative/data"},
        {"/srv/\xC3\xA9t\xC3\xA9", "/srv/\\u00E9t\\u00E9"},
        {"", "/etc"},
        {nullptr, "/etc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable ? c.variable : "(unset)");
        if (c.variable)
            ::setenv("PROGRAMDATA", c.variable, 1);
        else
            ::unsetenv("PROGRAMDATA");
        // Each iteration changes the variable without restoring it; only TearDown restores it
        // after the whole table.
        EXPECT_EQ(programData(), c.folder);
    }
}

// A value cached from the first call would make the second check fail.
TEST_F(KnownFolder, IsReadAgainOnEveryCall) {
    ::setenv("PROGRAMDATA", "/srv/first", 1);
    EXPECT_EQ(programData(), "/srv/first");
    ::setenv("PROGRAMDATA", "/srv/second", 1);
    EXPECT_EQ(programData(), "/srv/second");
}

TEST_F(KnownFolder, FolderThatIsNotUtf8Fails) {
    ::setenv("PROGRAMDATA", "/srv/\xFF", 1);
    // Byte 0xFF cannot start a UTF-8 sequence, so conversion fails and programData reports this
    // HRESULT.
    EXPECT_EQ(programData(), "HRESULT " + std::to_string(HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION)));
}

TEST_F(KnownFolder, OtherFoldersFailAndGiveNoPath) {
    // {F1B32785-6FBA-4FCF-9D55-7B8E7F157091}, the local application-data folder of a user.
    constexpr GUID localAppData = {0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
    GUID almostProgramData = FOLDERID_ProgramData;
    // Flipping one bit of the last byte gives a GUID that differs from FOLDERID_ProgramData in a
    // single bit, so a match on part of the GUID would pass it.
    almostProgramData.Data4[7] ^= 1;
    for (const GUID& folder : {localAppData, almostProgramData}) {
        LPWSTR path = reinterpret_cast<LPWSTR>(&path);
        EXPECT_EQ(SHGetKnownFolderPath(folder, 0, nullptr, &path), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
        EXPECT_EQ(path, nullptr);
    }
}

TEST_F(KnownFolder, MissingOutputIsAnInvalidArgument) {
    EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, nullptr), E_INVALIDARG);
}

TEST_F(KnownFolder, InjectedFailureIsReturnedWithNoPath) {
    ::setenv("PROGRAMDATA", "/srv/zirk-data", 1);
    // Queues E_FAIL for SHGetKnownFolderPath. The second programData then shows the failure did
    // not persist.
    win32::testing::failNextCalls("SHGetKnownFolderPath", static_cast<DWORD>(E_FAIL));
    EXPECT_EQ(programData(), "HRESULT " + std::to_string(E_FAIL));
    EXPECT_EQ(programData(), "/srv/zirk-data") << "only the next call fails";
}

// Passes if freeing a null pointer neither crashes nor aborts.
TEST(CoTaskMemFree, AcceptsNull) { CoTaskMemFree(nullptr); }
