// The executable path and the configuration folder are cached for the life of the process, so every test
// here depends on being the first caller in its process (ctest runs each test in a process of its own); run
// whole, the second test that needs a fresh path says so.

#include "RuntimeCommon/SystemUtils.h"
#include "platform/TestControl.h"
#include "support/ControlsRestored.h"
#include "support/Expect.h"
#include "support/LogCapture.h"
#include "support/OwnProcess.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zirktest::LogCapture;
using zirktest::messageOf;

// The value getExePath returns on any failure; tests compare it exactly as it stands, and it is
// returned again by every later call in the process.
const std::string kExePathFailure = "exepatherror/exepath";
// Passed to the claim helpers as the name of the once-per-process value that a test depends on.
const std::string kExePath = "the executable path";

// Claims the executable path for the running test, which sets up what GetModuleFileNameW reports before the
// first getExePath of the process; the stand-in reports the real path again once the test ends.
class ExePathSetUp {
public:
    // Construction claims the process before the test sets a path to report, and destruction drops
    // that setting, so the real path is reported again after the test.
    ExePathSetUp() { zirktest::claimOwnProcess("A test that sets the executable path", kExePath); }
    ~ExePathSetUp() { win32::testing::clearModuleFileName(); }
    ExePathSetUp(const ExePathSetUp&) = delete;
    ExePathSetUp& operator=(const ExePathSetUp&) = delete;

    // Sets what GetModuleFileNameW reports; it only has an effect before the process's first
    // getExePath, because that result is cached.
    void reports(const std::u16string& path) const { win32::testing::setModuleFileName(path); }
};

// Widens byte by byte, so it is right only for ASCII input: a multi-byte UTF-8 character would
// become several separate code units.
std::u16string wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The expected answer: the kernel's link to the running executable, fully resolved.
std::string realExePath() { return fs::canonical("/proc/self/exe").string(); }

int errorLineCount(const LogCapture& capture) {
    int count = 0;
    for (const auto& line : capture.lines())
        if (line.level == LogSeverity::Error) ++count;
    return count;
}

// A symbolic link to this executable whose full path is exactly `length` characters long.
std::string linkToExeOfLength(const zirktest::TempFolder& folder, std::size_t length) {
    // Splits the length across a 150-character directory and a link name. For a folder path of 20
    // characters, the directory is 171 long and used is 172, so a length of 259 leaves 87 'e's,
    // and 171 + 1 + 87 = 259.
    const std::string base = folder.path() + "/";
    const std::string directory = base + std::string(150, 'd');
    const std::size_t used = directory.size() + 1;
    // Throws rather than return a path of the wrong length, which would make the length tests pass
    // or fail for the wrong reason.
    if (length <= used) throw std::logic_error("temporary folder path too long for the test");
    const std::string link = directory + "/" + std::string(length - used, 'e');
    fs::create_directories(directory);
    fs::create_symlink(realExePath(), link);
    return link;
}

// ---- getExePath ----

TEST(ExePath, IsTheCanonicalPathOfThisExecutable) {
    zirktest::readsOncePerProcess(kExePath);
    LogCapture capture;
    // The second call comes from the cache and must still match; neither call may log an error
    // line.
    EXPECT_EQ(getExePath(), realExePath());
    EXPECT_EQ(getExePath(), realExePath());
    EXPECT_EQ(errorLineCount(capture), 0);
}

TEST(ExePath, ComputedOnceWhenManyThreadsAskFirst) {
    // Eight threads ask before anything is computed; the GetModuleFileNameW count shows that only
    // one of them did the work and the rest got its result.
    zirktest::claimFirstUse("A test of the first getExePath", kExePath);
    zirktest::CountedCalls calls;
    // Counted from here, so calls made during set-up are not charged to getExePath.
    const unsigned long before = calls("GetModuleFileNameW");
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (auto& result : results) threads.emplace_back([&result] { result = getExePath(); });
    for (auto& t : threads) t.join();
    for (const auto& result : results) EXPECT_EQ(result, realExePath());
    EXPECT_EQ(calls("GetModuleFileNameW") - before, 1u);
}

TEST(ExePath, ResolvesDotDotAndSymbolicLinks) {
    zirktest::TempFolder folder;
    fs::create_directories(folder.path() + "/sub");
    fs::create_symlink(realExePath(), folder.path() + "/link");
    ExePathSetUp exe;
    // The reported path has both a ".." step and a link, and getExePath must resolve both to reach
    // the real file.
    exe.reports(wide(folder.path() + "/sub/../link"));
    EXPECT_EQ(getExePath(), realExePath());
}

TEST(ExePath, LongestPathThatFitsIsAccepted) {
    zirktest::TempFolder folder;
    ExePathSetUp exe;
    // 259 characters is the longest reported path the tests accept; one more fails in the next
    // test.
    exe.reports(wide(linkToExeOfLength(folder, 259)));
    LogCapture capture;
    EXPECT_EQ(getExePath(), realExePath());
    EXPECT_EQ(errorLineCount(capture), 0);
}

TEST(ExePath, PathOf260CharactersFailsForTheRestOfTheProcess) {
    zirktest::TempFolder folder;
    // The link exists, so only the length can make it fail.
    ExePathSetUp exe;
    exe.reports(wide(linkToExeOfLength(folder, 260)));
    LogCapture capture;
    EXPECT_EQ(getExePath(), kExePathFailure);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].level, LogSeverity::Error);
    EXPECT_EQ(capture.lines()[0].text, "Unable to get exe path: unable to get path");

    // With the reported path dropped, the real path would resolve, yet the cached failure is
    // returned again and no second error line is logged.
    win32::testing::clearModuleFileName();
    EXPECT_EQ(getExePath(), kExePathFailure);
    EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(ExePath, VeryLongPathFails) {
    ExePathSetUp exe;
    // A 401-character path fails in the same way as the 260-character one.
    exe.reports(u"/" + std::u16string(400, u'x'));
    LogCapture capture;
    EXPECT_EQ(getExePath(), kExePathFailure);
    EXPECT_TRUE(capture.waitForText(LogSeverity::Error, "Unable to get exe path: unable to get path"));
}

TEST(ExePath, FailingModuleQueryFails) {
    ExePathSetUp exe;
    zirktest::InjectedFailuresCleared failures;
    win32::testing::failNextCalls("GetModuleFileNameW", 5);
    LogCapture capture;
    EXPECT_EQ(getExePath(), kExePathFailure);
    EXPECT_EQ(getExePath(), kExePathFailure);  // the failure value is kept, not retried
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].text, "Unable to get exe path: unable to get path");
}

TEST(ExePath, MissingFileFailsWithTheFilesystemError) {
    zirktest::TempFolder folder;
    ExePathSetUp exe;
    exe.reports(wide(folder.path() + "/gone/app"));
    LogCapture capture;
    EXPECT_EQ(getExePath(), kExePathFailure);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].level, LogSeverity::Error);
    // rfind at position 0 checks that the text starts with the prefix; the next line checks that
    // the filesystem's own message follows it.
    EXPECT_EQ(capture.lines()[0].text.rfind("Unable to get exe path: ", 0), 0u) << capture.lines()[0].text;
    EXPECT_GT(capture.lines()[0].text.size(), std::string("Unable to get exe path: ").size());
}

TEST(ExePath, UnpairedSurrogateFailsAsABadConversion) {
    ExePathSetUp exe;
    // 0xD800 with nothing after it cannot be converted, so the logged reason is the UTF conversion
    // error rather than the path lookup.
    exe.reports(u"/tmp/app" + std::u16string{char16_t(0xD800)});
    LogCapture capture;
    EXPECT_EQ(getExePath(), kExePathFailure);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].text, "Unable to get exe path: bad conversion");
}

// ---- getCommonAppDataDir ----

TEST(CommonAppDataDir, IsTheProgramDataFolderWithZirk) {
    zirktest::ProgramDataFolder programData;
    // The folder path with "/ZIRK/" appended, trailing slash included.
    EXPECT_EQ(getCommonAppDataDir(), programData.path() + "/ZIRK/");
}

TEST(CommonAppDataDir, FirstAnswerIsKeptForTheProcess) {
    zirktest::CountedCalls calls;
    zirktest::ProgramDataFolder programData;
    const std::string first = getCommonAppDataDir();
    zirktest::TempFolder elsewhere;
    ::setenv("PROGRAMDATA", elsewhere.path().c_str(), 1);
    EXPECT_EQ(getCommonAppDataDir(), first);
    EXPECT_EQ(calls("SHGetKnownFolderPath"), 1u);
}

std::string appDataDirError() {
    // Returns the message of the std::runtime_error that getCommonAppDataDir throws.
    return messageOf<std::runtime_error>([] { getCommonAppDataDir(); });
}

TEST(CommonAppDataDir, FailureThrowsAndTheNextCallTriesAgain) {
    zirktest::ProgramDataFolder programData;
    win32::testing::failNextCalls("SHGetKnownFolderPath", 0x80004005);
    // The failing HRESULT is shown in signed decimal: 0x80004005 is 2147500037 unsigned, and
    // subtracting 2^32 gives -2147467259.
    EXPECT_EQ(appDataDirError(), "SHGetKnownFolderPath -2147467259");
    // Unlike getExePath, a failure is not cached: the next call queries again and succeeds.
    EXPECT_EQ(getCommonAppDataDir(), programData.path() + "/ZIRK/");
}

TEST(CommonAppDataDir, SuccessWithoutAPathIsAFailure) {
    zirktest::ProgramDataFolder programData;
    win32::testing::failNextCalls("SHGetKnownFolderPath", 0);  // S_OK, but no folder comes back
    // A success code that returns no folder still throws, with 0 in the message.
    EXPECT_EQ(appDataDirError(), "SHGetKnownFolderPath 0");
    EXPECT_EQ(getCommonAppDataDir(), programData.path() + "/ZIRK/");
}

}  // namespace
