// The test controls: injected failures of named calls, call counts, and the open-handle count.

#include "WideText.h"

#include "platform/Files.h"
#include "platform/Kernel.h"
#include "platform/Shell.h"
#include "platform/TestControl.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

using namespace win32;
using platformtest::widened;

namespace {

// Each test gets a fresh temporary folder holding the ten-byte file "data" with the digits 0 to 9,
// and a read handle on it. Tests that seek and then read depend on this content: seeking to 3 and
// reading one byte gives '3'.
class TestControls : public ::testing::Test {
protected:
    // When the open fails, the ASSERT ends the test with handle_ still INVALID_HANDLE_VALUE, so
    // TearDown skips the close.
    void SetUp() override {
        file_ = folder_.writeFile("data", "0123456789");
        handle_ = CreateFileW(widened(file_).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    }
    // Every control a test arms is put back, so that the next test of the process starts unarmed.
    void TearDown() override {
        // Failures are cleared before the CloseHandle below, so a request a test left armed is not
        // spent on the fixture's own close.
        win32::testing::clearInjectedFailures();
        win32::testing::stopCountingCalls();
        // A test that closes handle_ itself sets it back to INVALID_HANDLE_VALUE, so the handle is
        // not closed a second time here.
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }

    // Members are destroyed after TearDown, so the file still exists while its handle is closed.
    zirktest::TempFolder folder_;
    std::string file_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// One call of a stand-in, given the fixture's open handle and its file, with arguments under which it would
// succeed; true when it reported success.
struct NamedCall {
    // The key passed to failNextCalls and callCount, and also the test-name suffix chosen by the
    // name generator. It must therefore be a valid gtest name.
    const char* name;
    std::function<bool(HANDLE, const std::string&)> call;
};

// gtest prints a parameter through this overload, so failure messages show the call's name instead
// of the raw bytes of the std::function.
inline void PrintTo(const NamedCall& c, std::ostream* os) { *os << c.name; }


// Opens its own handle and closes it at once, so a successful call leaves the open-handle count
// unchanged. A failed open returns false with nothing to close.
bool openAndClose(const std::string& file) {
    const HANDLE h = CreateFileW(widened(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

// Success means a nonzero character count written into the 64-unit buffer.
bool formatMessage() {
    WCHAR buffer[64];
    return FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_ACCESS_DENIED, 0,
                          buffer, 64, nullptr) != 0;
}

// With FORMAT_MESSAGE_ALLOCATE_BUFFER, the address of the pointer is passed in place of a buffer,
// and the function stores an allocated block there. Its result is ignored, so text can stay
// nullptr. Only LocalFree decides the outcome, and it returns nullptr on success.
bool allocateAndFree() {
    LPWSTR text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                   ERROR_ACCESS_DENIED, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    return LocalFree(text) == nullptr;
}

// A null module selects the running executable, so this needs no setup; a nonzero length is
// success.
bool moduleFileName() {
    WCHAR buffer[4096];
    return GetModuleFileNameW(nullptr, buffer, 4096) != 0;
}

// The path is freed whether or not the call succeeded; CoTaskMemFree accepts nullptr. Only exactly
// S_OK counts as success.
bool knownFolder() {
    LPWSTR path = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path);
    CoTaskMemFree(path);
    return hr == S_OK;
}

// Each successful read moves the file pointer forward one byte. The file has ten bytes, which is
// enough for the few reads any test makes.
bool readOne(HANDLE h) {
    char c;
    DWORD got = 0;
    return ReadFile(h, &c, 1, &got, nullptr) != 0;
}

// SetFilePointer returns the new position. Since the target is always 2, this can be repeated any
// number of times with the same result.
bool seek(HANDLE h) { return SetFilePointer(h, 2, nullptr, FILE_BEGIN) == 2; }

// Opens a separate handle so that the CloseHandle under test targets it, never the fixture's
// handle. The && skips the close when the open failed.
bool closeAnotherHandle(const std::string& file) {
    const HANDLE h = CreateFileW(widened(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    return h != INVALID_HANDLE_VALUE && CloseHandle(h);
}

}  // namespace

class InjectedFailure : public TestControls, public ::testing::WithParamInterface<NamedCall> {
protected:
    // Runs the parameter's call with the fixture's handle and file.
    bool callOnce() { return GetParam().call(handle_, file_); }
};

// One instantiation per controlled call, named by c.param.name, for example
// EveryControlledCall/InjectedFailure.ClearingCancelsWhatIsLeft/ReadFile.
INSTANTIATE_TEST_SUITE_P(
    EveryControlledCall, InjectedFailure,
    ::testing::Values(
        NamedCall{"CreateFileW", [](HANDLE, const std::string& file) { return openAndClose(file); }},
        NamedCall{"ReadFile", [](HANDLE h, const std::string&) { return readOne(h); }},
        NamedCall{"SetFilePointer", [](HANDLE h, const std::string&) { return seek(h); }},
        NamedCall{"CloseHandle", [](HANDLE, const std::string& file) { return closeAnotherHandle(file); }},
        NamedCall{"FormatMessageW", [](HANDLE, const std::string&) { return formatMessage(); }},
        NamedCall{"LocalFree", [](HANDLE, const std::string&) { return allocateAndFree(); }},
        NamedCall{"GetModuleFileNameW", [](HANDLE, const std::string&) { return moduleFileName(); }},
        NamedCall{"SHGetKnownFolderPath", [](HANDLE, const std::string&) { return knownFolder(); }}),
    [](const ::testing::TestParamInfo<NamedCall>& c) { return c.param.name; });

TEST_P(InjectedFailure, FailsExactlyTheNextCallsThenRecovers) {
    const std::string name = GetParam().name;
    // SHGetKnownFolderPath reports an HRESULT; the others a Win32 error.
    const DWORD error = name == "SHGetKnownFolderPath" ? static_cast<DWORD>(E_FAIL) : ERROR_GEN_FAILURE;
    // Runs before arming and before counting to show the arguments are valid. The handle baseline
    // is taken after it, so anything this first call leaves open is already included.
    ASSERT_TRUE(callOnce()) << "the call must succeed without an injected failure";
    const std::size_t handles = win32::testing::openHandleCount();

    // Counting must be started before callCount is read, because callCount throws std::logic_error
    // while counting is off.
    win32::testing::startCountingCalls();
    win32::testing::failNextCalls(name, error, 2);
    const unsigned long before = win32::testing::callCount(name);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // Zeroes the last error so that a value left by an earlier call cannot satisfy the check.
        SetLastError(0);
        EXPECT_FALSE(callOnce());
        // knownFolder reports only whether the HRESULT equals S_OK, so there is no last error to
        // compare for that call.
        if (name != "SHGetKnownFolderPath") {
            EXPECT_EQ(GetLastError(), error);
        }
    }
    EXPECT_EQ(win32::testing::callCount(name), before + 2) << "failed calls are counted too";
    EXPECT_TRUE(callOnce()) << "only the number of calls asked for fail";
    EXPECT_EQ(win32::testing::callCount(name), before + 3);
    // For CloseHandle this holds because an injected close failure still closes the handle, as
    // InjectedCloseFailureStillClosesTheHandle shows.
    EXPECT_EQ(win32::testing::openHandleCount(), handles) << "a failing call leaves no handle behind";
}

// Five failures are armed and one is used. Clearing drops the remaining four, so the next call
// succeeds.
TEST_P(InjectedFailure, ClearingCancelsWhatIsLeft) {
    win32::testing::failNextCalls(GetParam().name, ERROR_GEN_FAILURE, 5);
    EXPECT_FALSE(callOnce());
    win32::testing::clearInjectedFailures();
    EXPECT_TRUE(callOnce());
}

TEST_F(TestControls, FailuresAreKeptApartByName) {
    win32::testing::failNextCalls("ReadFile", ERROR_IO_DEVICE);
    // The seek leaves the pointer at 3. The read that follows must fail without moving it.
    EXPECT_EQ(SetFilePointer(handle_, 3, nullptr, FILE_BEGIN), 3u) << "another call is not affected";
    char c = 0;
    DWORD got = 0;
    EXPECT_FALSE(ReadFile(handle_, &c, 1, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
    EXPECT_TRUE(ReadFile(handle_, &c, 1, &got, nullptr));
    // Reading '3', not '4', shows that the injected failure returned before any byte was read.
    EXPECT_EQ(c, '3') << "the failed read did not consume anything";
}

// Arming the same name twice keeps only the second request: one failure with ERROR_INVALID_HANDLE.
// The second seek succeeding shows that the first request's three failures were not queued behind
// it.
TEST_F(TestControls, ALaterRequestReplacesAnEarlierOne) {
    win32::testing::failNextCalls("SetFilePointer", ERROR_IO_DEVICE, 3);
    win32::testing::failNextCalls("SetFilePointer", ERROR_INVALID_HANDLE, 1);
    EXPECT_EQ(SetFilePointer(handle_, 1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SetFilePointer(handle_, 1, nullptr, FILE_BEGIN), 1u);
}

TEST_F(TestControls, InjectedCloseFailureStillClosesTheHandle) {
    const std::size_t open = win32::testing::openHandleCount();
    win32::testing::failNextCalls("CloseHandle", ERROR_IO_DEVICE);
    // Both the failure and the close happen on this call, so the open-handle count drops by one.
    EXPECT_FALSE(CloseHandle(handle_));
    EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
    EXPECT_EQ(win32::testing::openHandleCount(), open - 1);
    // This second failure is a real one, not injected; the single armed failure was used up above.
    EXPECT_FALSE(CloseHandle(handle_));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << "the handle is gone";
    // The handle is already closed, so TearDown must not close it.
    handle_ = INVALID_HANDLE_VALUE;
}

TEST_F(TestControls, CallsAreCountedByName) {
    win32::testing::startCountingCalls();
    const unsigned long reads = win32::testing::callCount("ReadFile");
    const unsigned long seeks = win32::testing::callCount("SetFilePointer");
    char c = 0;
    DWORD got = 0;
    ReadFile(handle_, &c, 1, &got, nullptr);
    // A null handle makes ReadFile fail on its own, with nothing injected, and the call is still
    // counted.
    ReadFile(nullptr, &c, 1, &got, nullptr);  // a failing call is a call too
    EXPECT_EQ(win32::testing::callCount("ReadFile"), reads + 2);
    EXPECT_EQ(win32::testing::callCount("SetFilePointer"), seeks);
    // A name that was never called reads as 0 rather than throwing.
    EXPECT_EQ(win32::testing::callCount("NoSuchCall"), 0u);
}

// Until a test starts counting, nothing is counted and no count can be read; failures fire all the same.
// Stopping forgets the counts.
TEST_F(TestControls, CallsAreCountedOnlyFromTheStartOfCounting) {
    EXPECT_THROW(win32::testing::callCount("ReadFile"), std::logic_error);
    EXPECT_TRUE(readOne(handle_));
    win32::testing::failNextCalls("ReadFile", ERROR_IO_DEVICE);
    EXPECT_FALSE(readOne(handle_)) << "a failure fires without counting";
    EXPECT_TRUE(readOne(handle_));

    win32::testing::startCountingCalls();
    EXPECT_EQ(win32::testing::callCount("ReadFile"), 0u) << "calls before the start are not counted";
    EXPECT_TRUE(readOne(handle_));
    EXPECT_EQ(win32::testing::callCount("ReadFile"), 1u);
    // Starting again while counting is already on is allowed and resets nothing.
    win32::testing::startCountingCalls();
    EXPECT_EQ(win32::testing::callCount("ReadFile"), 1u) << "starting again keeps the counts";

    win32::testing::stopCountingCalls();
    EXPECT_THROW(win32::testing::callCount("ReadFile"), std::logic_error) << "stopped counting has no counts";
    EXPECT_TRUE(readOne(handle_));
    win32::testing::startCountingCalls();
    EXPECT_EQ(win32::testing::callCount("ReadFile"), 0u) << "the counts were forgotten when counting stopped";
    EXPECT_TRUE(readOne(handle_));
    EXPECT_EQ(win32::testing::callCount("ReadFile"), 1u);
}

// The controls are armed and disarmed as failures are asked for, used up and cleared; each request fires,
// on whichever thread makes the call.
TEST_F(TestControls, FailuresFireAfterEarlierOnesWereUsedUpOrCleared) {
    win32::testing::failNextCalls("ReadFile", ERROR_IO_DEVICE);
    EXPECT_FALSE(readOne(handle_));
    EXPECT_TRUE(readOne(handle_)) << "used up";

    win32::testing::failNextCalls("SetFilePointer", ERROR_INVALID_HANDLE);
    bool failedOnAnotherThread = false;
    // A failure armed on the test thread fires on another thread. join() completes before the flag
    // is read, so reading it is ordered after the thread's write.
    std::thread([&] { failedOnAnotherThread = !seek(handle_); }).join();
    EXPECT_TRUE(failedOnAnotherThread);

    win32::testing::failNextCalls("ReadFile", ERROR_IO_DEVICE, 3);
    // Cleared before any call, so none of the three failures fires.
    win32::testing::clearInjectedFailures();
    EXPECT_TRUE(readOne(handle_));
    win32::testing::failNextCalls("ReadFile", ERROR_IO_DEVICE);
    EXPECT_FALSE(readOne(handle_)) << "a request after a clear fires";
}
