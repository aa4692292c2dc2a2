/*
 * Tests openFileWithTimeout, readWholeFile and requireRegularFile through win32 calls. The test
 * control counts these calls and open handles and can make chosen calls fail, so every retry and
 * error path can be observed. Opening retries only on sharing violations, pausing between tries
 * until the millisecond timeout runs out. Other errors end at once with a message carrying the
 * system error number and text. Read-only modes fail on a missing file, while ReadWrite creates it
 * empty. A FileHandle owns its handle and closes it once; readWholeFile rewinds, reads in
 * 4096-byte chunks and can refuse a file longer than a limit.
 */
#include "RuntimeCommon/FileAccess.h"
#include "RuntimeCommon/SystemUtils.h"
#include "platform/Files.h"
#include "platform/Kernel.h"
#include "platform/TestControl.h"
#include "support/ControlsRestored.h"
#include "support/ChildProcess.h"
#include "support/Expect.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using win32::testing::callCount;
using win32::testing::openHandleCount;
using zirktest::ChildChannel;
using zirktest::ChildProcess;
using zirktest::messageOf;

// Opens a file through the stand-in the way another program would, by default read-write without
// sharing, so that any other opener meets a sharing violation.
class Holder {
public:
    // Opens with OPEN_EXISTING and, by default, share mode 0. The file must already exist, and any
    // other open during the hold meets a sharing violation. holds() reports whether this open
    // worked.
    explicit Holder(const std::string& path, win32::DWORD access = win32::GENERIC_READ | win32::GENERIC_WRITE,
                    win32::DWORD share = 0)
        : handle_(win32::CreateFileW(toUtf16(path).c_str(), access, share, nullptr, win32::OPEN_EXISTING, 0,
                                     nullptr)) {}
    ~Holder() { release(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    bool holds() const { return handle_ != win32::INVALID_HANDLE_VALUE; }
    // Safe to call more than once: after the first close the handle is set to
    // INVALID_HANDLE_VALUE, so neither a later call nor the destructor closes it again. One test
    // calls this from a second thread while the main thread is inside openFileWithTimeout.
    void release() {
        if (holds()) win32::CloseHandle(handle_);
        handle_ = win32::INVALID_HANDLE_VALUE;
    }

private:
    // INVALID_HANDLE_VALUE whenever nothing is held.
    win32::HANDLE handle_;
};

// Every test gets a fresh temporary folder and a CountedCalls object that lives for the whole
// test. The tests read call and handle counts only as differences from a baseline taken inside the
// test.
class FileAccessTest : public ::testing::Test {
protected:
    zirktest::TempFolder folder;
    const zirktest::CountedCalls counting;
};

// The modes 7 and -1 show that any value other than ReadWrite is treated as read-only. Each must
// make exactly one CreateFileW call despite the 5000 ms timeout, leave no handle open, and not
// create the file.
TEST_F(FileAccessTest, MissingFileInReadOnlyModesFailsAtOnceWithoutRetry) {
    const std::string path = folder.path() + "/missing.config";
    // Every mode but ReadWrite means read-only.
    for (const std::int32_t mode : {FileHandle::Read, 7, -1}) {
        SCOPED_TRACE(mode);
        const auto calls = callCount("CreateFileW");
        const auto handles = openHandleCount();
        EXPECT_EQ(messageOf([&] { openFileWithTimeout(path, mode, 5000); }), "File not found.");
        EXPECT_EQ(callCount("CreateFileW") - calls, 1u);
        EXPECT_EQ(openHandleCount(), handles);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// In ReadWrite mode the missing file is created with size 0, and the returned handle reports the
// mode and path it was opened with.
TEST_F(FileAccessTest, MissingFileInReadWriteModeIsCreatedEmpty) {
    const std::string path = folder.path() + "/new.config";
    const FileHandle file = openFileWithTimeout(path, FileHandle::ReadWrite, 500);
    EXPECT_TRUE(file.isOpen());
    EXPECT_EQ(file.mode(), FileHandle::ReadWrite);
    EXPECT_EQ(file.path(), path);
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    EXPECT_EQ(readWholeFile(file).str(), "");
}

// Error 3 (path not found) is neither retried nor turned into "File not found.". Both modes give
// the system text after one call, and the missing folder is not created.
TEST_F(FileAccessTest, MissingFolderFailsAtOnceWithTheSystemText) {
    const std::string path = folder.path() + "/no-such-folder/ZirkVR.config";
    for (const std::int32_t mode : {FileHandle::Read, FileHandle::ReadWrite}) {
        SCOPED_TRACE(mode);
        const auto calls = callCount("CreateFileW");
        EXPECT_EQ(messageOf([&] { openFileWithTimeout(path, mode, 5000); }),
                  "Unable to access/create file: " + path + " (error: 3 The system cannot find the path specified.)");
        EXPECT_EQ(callCount("CreateFileW") - calls, 1u);
    }
    EXPECT_FALSE(std::filesystem::exists(folder.path() + "/no-such-folder"));
}

// Each case injects one failure into the next CreateFileW call. Access denied is reported in both
// modes. Error 2 in ReadWrite mode passes through with its system text, and it is not retried even
// though the file is missing.
TEST_F(FileAccessTest, OtherOpenErrorsFailAtOnce) {
    const std::string existing = folder.writeFile("a.config", "x");
    const std::string missing = folder.path() + "/b.config";
    struct Case {
        const char* name;
        // Refers to one of the two path strings above, which outlive the case array.
        const std::string& path;
        std::int32_t mode;
        win32::DWORD error;
        std::string text;
    };
    const Case cases[] = {
        {"access denied", existing, FileHandle::Read, win32::ERROR_ACCESS_DENIED, "5 Access is denied."},
        {"access denied read-write", existing, FileHandle::ReadWrite, win32::ERROR_ACCESS_DENIED,
         "5 Access is denied."},
        // Only a read-only open turns error 2 into "File not found.".
        {"not found read-write", missing, FileHandle::ReadWrite, win32::ERROR_FILE_NOT_FOUND,
         "2 The system cannot find the file specified."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        win32::testing::failNextCalls("CreateFileW", c.error);
        const auto calls = callCount("CreateFileW");
        EXPECT_EQ(messageOf([&] { openFileWithTimeout(c.path, c.mode, 5000); }),
                  "Unable to access/create file: " + c.path + " (error: " + c.text + ")");
        EXPECT_EQ(callCount("CreateFileW") - calls, 1u);
    }
    // Clears any injected failure still pending so it cannot affect later calls.
    win32::testing::clearInjectedFailures();
}

// Three injected sharing violations, then a real open: four calls in all. The 60-second timeout is
// far above what three retries need, so the call count and the minimum elapsed time are what the
// test checks.
TEST_F(FileAccessTest, SharingViolationsAreRetriedUntilTheOpenSucceeds) {
    const std::string path = folder.writeFile("a.config", "content");
    win32::testing::failNextCalls("CreateFileW", win32::ERROR_SHARING_VIOLATION, 3);
    const auto calls = callCount("CreateFileW");
    const auto start = std::chrono::steady_clock::now();
    const FileHandle file = openFileWithTimeout(path, FileHandle::Read, 60'000);
    EXPECT_EQ(callCount("CreateFileW") - calls, 4u);
    // A pause of 10 ms after each violation.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_EQ(readWholeFile(file).str(), "content");
}

// The holder keeps the file open without sharing, so every try meets a sharing violation until the
// 300 ms timeout ends. At least 300 ms must pass, and the failed tries may leave no handle open.
TEST_F(FileAccessTest, FileHeldWithoutSharingTimesOut) {
    const std::string path = folder.writeFile("a.config", "content");
    const Holder holder(path);
    ASSERT_TRUE(holder.holds());
    const auto handles = openHandleCount();
    const auto calls = callCount("CreateFileW");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(messageOf([&] { openFileWithTimeout(path, FileHandle::Read, 300); }),
              "Timed out attempting to access file: " + path);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_GE(callCount("CreateFileW") - calls, 1u);  // one, when the thread was kept off the processor the whole time
    EXPECT_EQ(openHandleCount(), handles);
}

// The lock is taken in a separate process to show the retry also waits out holders outside this
// process. The child reports its open result over the channel, then blocks until the parent side
// closes it.
TEST_F(FileAccessTest, FileHeldByAnotherProcessTimesOutUntilItLetsGo) {
    const std::string path = folder.writeFile("a.config", "content");
    ChildProcess child([&](const ChildChannel& parent) {
        const win32::HANDLE handle = win32::CreateFileW(toUtf16(path).c_str(), win32::GENERIC_READ | win32::GENERIC_WRITE,
                                                        0, nullptr, win32::OPEN_EXISTING, 0, nullptr);
        // Sending the error code makes a failure to take the lock show up in the parent's
        // assertion, not as a misleading timeout later.
        parent.send(handle != win32::INVALID_HANDLE_VALUE ? win32::ERROR_SUCCESS : win32::GetLastError());
        parent.receive();  // until the test closes the channel
    });
    ASSERT_EQ(child.channel().receive(), win32::ERROR_SUCCESS) << "the child could not hold the file";

    const auto calls = callCount("CreateFileW");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(messageOf([&] { openFileWithTimeout(path, FileHandle::Read, 300); }),
              "Timed out attempting to access file: " + path);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_GE(callCount("CreateFileW") - calls, 1u);  // one, when the thread was kept off the processor the whole time

    // Closing the channel lets the child end, and its lock goes with it.
    EXPECT_EQ(child.wait(), 0);
    // With the child gone, the same 300 ms open now succeeds and reads the content.
    const FileHandle file = openFileWithTimeout(path, FileHandle::Read, 300);
    EXPECT_EQ(readWholeFile(file).str(), "content");
}

// A second thread releases the exclusive hold once CreateFileW has been called three times since
// the baseline, while the main thread retries under a 60-second timeout. The done flag stops the
// releaser waiting if the open ends early, so join cannot hang.
TEST_F(FileAccessTest, OpenSucceedsWhenTheHolderLetsGoDuringTheWait) {
    const std::string path = folder.writeFile("a.config", "content");
    Holder holder(path);
    ASSERT_TRUE(holder.holds());
    const auto calls = callCount("CreateFileW");
    std::atomic<bool> done{false};
    std::thread releaser([&] {
        while (!done && callCount("CreateFileW") < calls + 3) std::this_thread::sleep_for(1ms);
        holder.release();
    });
    std::string content;
    // Failures are recorded rather than thrown so that done is set and the releaser joined on
    // every path. Leaving the test with a joinable std::thread would call std::terminate.
    try {
        const FileHandle file = openFileWithTimeout(path, FileHandle::Read, 60'000);
        content = readWholeFile(file).str();
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    done = true;
    releaser.join();
    EXPECT_EQ(content, "content");
    // A call is counted as it starts, so the holder may let go while the third is under way: the first two at
    // least met the holder and were retried.
    EXPECT_GE(callCount("CreateFileW") - calls, 3u);
}

// Two Read opens coexist: the second succeeds on its first call. A ReadWrite open times out while
// they are held. Once the inner scope closes both readers, a writer gets in and in turn shuts out
// a new reader.
TEST_F(FileAccessTest, ReadersShareButAWriterExcludesThem) {
    const std::string path = folder.writeFile("a.config", "content");
    {
        const FileHandle first = openFileWithTimeout(path, FileHandle::Read, 300);
        const auto calls = callCount("CreateFileW");
        const FileHandle second = openFileWithTimeout(path, FileHandle::Read, 300);
        EXPECT_EQ(callCount("CreateFileW") - calls, 1u);
        EXPECT_EQ(messageOf([&] { openFileWithTimeout(path, FileHandle::ReadWrite, 100); }),
                  "Timed out attempting to access file: " + path);
    }
    const FileHandle writer = openFileWithTimeout(path, FileHandle::ReadWrite, 300);
    EXPECT_EQ(messageOf([&] { openFileWithTimeout(path, FileHandle::Read, 100); }),
              "Timed out attempting to access file: " + path);
}

// A timeout of zero or below throws the timeout message without calling CreateFileW at all. This
// holds even for ReadWrite, which could otherwise create the file.
TEST_F(FileAccessTest, NoTimeLeftMeansNoAttempt) {
    const std::string path = folder.writeFile("a.config", "content");
    for (const std::int64_t timeout : {std::int64_t{0}, std::int64_t{-5}}) {
        for (const std::int32_t mode : {FileHandle::Read, FileHandle::ReadWrite}) {
            SCOPED_TRACE(std::to_string(timeout) + " ms, mode " + std::to_string(mode));
            const auto calls = callCount("CreateFileW");
            EXPECT_EQ(messageOf([&] { openFileWithTimeout(path, mode, timeout); }),
                      "Timed out attempting to access file: " + path);
            EXPECT_EQ(callCount("CreateFileW"), calls);
        }
    }
}

// With the largest int64 timeout the open is still attempted. The missing file therefore gives
// "File not found." rather than the timeout message.
TEST_F(FileAccessTest, HugeTimeOutStillMeansTrying) {
    const std::string path = folder.path() + "/missing.config";
    EXPECT_EQ(messageOf([&] { openFileWithTimeout(path, FileHandle::Read, std::numeric_limits<std::int64_t>::max()); }),
              "File not found.");
}

// The UTF-8 path is converted to UTF-16 before CreateFileW. A name with multi-byte UTF-8 sequences
// opens normally. A lone continuation byte 0x80 is not valid UTF-8 and fails with "bad conversion"
// before any CreateFileW call.
TEST_F(FileAccessTest, PathsAreUtf8) {
    const std::string path = folder.writeFile("\xC3\xA9t\xC3\xA9.config", "content");
    const FileHandle file = openFileWithTimeout(path, FileHandle::Read, 300);
    EXPECT_EQ(readWholeFile(file).str(), "content");

    const auto calls = callCount("CreateFileW");
    EXPECT_EQ(messageOf([&] { openFileWithTimeout(folder.path() + "/\x80.config", FileHandle::Read, 300); }),
              "bad conversion");
    EXPECT_EQ(callCount("CreateFileW"), calls);
}

// One parameter of ReadWholeFileTest: a name used as the test-name suffix, and the file content to
// write.
struct ReadCase {
    const char* name;
    std::string content;
};

// Lets gtest print a case as its name and byte count instead of dumping up to ten thousand raw
// bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name << " (" << c.content.size() << " bytes)"; }

// Fills the bytes with i*7 mod 251: 0, 7, 14 and so on, wrapping so that i=36 gives 1. Bytes vary
// from one to the next and include zeros, so a lost, repeated or shifted chunk changes the
// content.
std::string patterned(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 % 251);
    return s;
}

// Builds at least 10000 bytes from text lines, NULs, lone and doubled carriage returns and
// newlines, and a 0xFF byte. Each block is followed by a patterned run whose length depends on the
// size so far, so chunk boundaries land at varied places. The test expects these bytes back
// unchanged, with no line-end translation and no stop at NUL.
std::string binaryWithLineEnds() {
    std::string s;
    while (s.size() < 10'000) {
        s += "KEY=value\r\n";
        s += std::string("\0\0\r\r\n\n\xFF", 7);
        s += patterned(s.size() % 97);
    }
    return s;
}

class ReadWholeFileTest : public ::testing::TestWithParam<ReadCase> {
protected:
    zirktest::TempFolder folder;
    const zirktest::CountedCalls counting;
};

// Expected reads are the data chunks plus one empty read. For example, 4097 bytes gives
// (4097+4095)/4096 = 2 data reads plus 1, so 3; an empty file gives just 1. Getting identical
// bytes on the second call shows readWholeFile repositions to the start before reading.
TEST_P(ReadWholeFileTest, ReadsEveryByteFromTheStart) {
    const std::string& content = GetParam().content;
    const std::string path = folder.writeFile("data.bin", content);
    const FileHandle file = openFileWithTimeout(path, FileHandle::Read, 300);

    const auto reads = callCount("ReadFile");
    EXPECT_EQ(readWholeFile(file).str(), content);
    // Chunks of 4096 bytes, then one read that returns nothing.
    EXPECT_EQ(callCount("ReadFile") - reads, (content.size() + 4095) / 4096 + 1);

    // The file pointer now stands at the end; a second read starts again from the beginning.
    EXPECT_EQ(readWholeFile(file).str(), content);
}

// The last argument names each instance from ReadCase::name, so results read as .../OneChunk,
// .../Empty and so on.
INSTANTIATE_TEST_SUITE_P(Sizes, ReadWholeFileTest,
                         ::testing::Values(ReadCase{"Empty", ""}, ReadCase{"OneChunk", patterned(4096)},
                                           ReadCase{"OneChunkAndAByte", patterned(4097)},
                                           ReadCase{"BinaryWithLineEnds", binaryWithLineEnds()}),
                         [](const ::testing::TestParamInfo<ReadCase>& param) { return std::string(param.param.name); });

// A failure injected into SetFilePointer (the rewind) or ReadFile becomes "Unable to read file.",
// but the handle stays open and counted. The next full read still returns all 5000 bytes, and
// leaving the scope closes the handle.
TEST_F(FileAccessTest, ReadErrorsLeaveTheFileOpen) {
    const std::string path = folder.writeFile("a.config", patterned(5000));
    const auto handles = openHandleCount();
    {
        const FileHandle file = openFileWithTimeout(path, FileHandle::Read, 300);
        for (const char* call : {"SetFilePointer", "ReadFile"}) {
            SCOPED_TRACE(call);
            win32::testing::failNextCalls(call, win32::ERROR_IO_DEVICE);
            EXPECT_EQ(messageOf([&] { readWholeFile(file); }), "Unable to read file.");
            EXPECT_TRUE(file.isOpen());
            EXPECT_EQ(openHandleCount(), handles + 1);
        }
        EXPECT_EQ(readWholeFile(file).str(), patterned(5000));
    }
    EXPECT_EQ(openHandleCount(), handles);
}

// Exactly 5000 bytes reads 4096, then 904, then finds the end: 3 calls, and the content is
// accepted. The message names both the limit and the path. With a limit of 0, even a one-byte file
// is refused.
TEST_F(FileAccessTest, ALimitRefusesALongerFileWholeAfterReadingOneByteMore) {
    constexpr std::size_t kLimit = 5000;
    struct Case {
        std::size_t size;
        unsigned long reads;  // ReadFile calls
    };
    // Up to the limit: chunks of 4096 and one read that finds the end. Beyond it: 4096, then the 905 bytes
    // that reach one byte past the limit, however long the file is.
    for (const Case c : {Case{0, 1}, Case{kLimit, 3}, Case{kLimit + 1, 2}, Case{100'000, 2}}) {
        SCOPED_TRACE(c.size);
        const std::string content = patterned(c.size);
        const std::string path = folder.writeFile("data.bin", content);
        const FileHandle file = openFileWithTimeout(path, FileHandle::Read, 300);
        const auto reads = callCount("ReadFile");
        if (c.size <= kLimit)
            EXPECT_EQ(readWholeFile(file, kLimit).str(), content);
        else
            EXPECT_EQ(messageOf([&] { readWholeFile(file, kLimit); }),
                      "File is larger than 5000 bytes: " + path);
        EXPECT_EQ(callCount("ReadFile") - reads, c.reads);
    }
    const std::string path = folder.writeFile("one.bin", "x");
    const FileHandle file = openFileWithTimeout(path, FileHandle::Read, 300);
    EXPECT_EQ(messageOf([&] { readWholeFile(file, 0); }), "File is larger than 0 bytes: " + path);
}

// A path is judged by what it resolves to. A symlink to a regular file passes, while /dev/null and
// a symlink to it are refused, and the message uses the path as given. A failing GetFileType is
// reported as the generic read error, not as a wrong file type.
TEST_F(FileAccessTest, OnlyRegularFilesPassTheTypeCheck) {
    const std::string regular = folder.writeFile("a.config", "content");
    const std::string toRegular = folder.path() + "/link.config";
    const std::string toDevice = folder.path() + "/device.config";
    ASSERT_EQ(::symlink(regular.c_str(), toRegular.c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", toDevice.c_str()), 0);

    for (const std::string& path : {regular, toRegular})
        EXPECT_NO_THROW(requireRegularFile(openFileWithTimeout(path, FileHandle::Read, 300))) << path;
    for (const std::string& path : {std::string("/dev/null"), toDevice})
        EXPECT_EQ(messageOf([&] { requireRegularFile(openFileWithTimeout(path, FileHandle::Read, 300)); }),
                  "Not a regular file: " + path);

    const FileHandle file = openFileWithTimeout(regular, FileHandle::Read, 300);
    win32::testing::failNextCalls("GetFileType", win32::ERROR_IO_DEVICE);
    EXPECT_EQ(messageOf([&] { requireRegularFile(file); }), "Unable to read file.");
}

// Moving a FileHandle transfers its handle. The source then reports closed, and reading it yields
// empty text rather than throwing; the moved-to handle reads the content. Only the moved-to handle
// closes on destruction, so exactly one CloseHandle runs, and the count is back at baseline before
// the outer scope ends.
TEST_F(FileAccessTest, HandleIsClosedOnceByWhoeverOwnsItLast) {
    const std::string path = folder.writeFile("a.config", "content");
    const auto handles = openHandleCount();
    const auto closes = callCount("CloseHandle");
    {
        FileHandle original = openFileWithTimeout(path, FileHandle::Read, 300);
        EXPECT_EQ(openHandleCount(), handles + 1);
        {
            const FileHandle moved(std::move(original));
            EXPECT_FALSE(original.isOpen());
            EXPECT_TRUE(moved.isOpen());
            EXPECT_EQ(moved.path(), path);
            EXPECT_EQ(readWholeFile(original).str(), "");
            EXPECT_EQ(readWholeFile(moved).str(), "content");
        }
        EXPECT_EQ(openHandleCount(), handles);
    }
    EXPECT_EQ(openHandleCount(), handles);
    EXPECT_EQ(callCount("CloseHandle") - closes, 1u);

    // Once closed, the file is free for an exclusive opener.
    const FileHandle writer = openFileWithTimeout(path, FileHandle::ReadWrite, 300);
    EXPECT_TRUE(writer.isOpen());
}

}  // namespace
