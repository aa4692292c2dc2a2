// CreateFileW, ReadFile, SetFilePointer, GetFileType and CloseHandle: dispositions, errors, share modes within
// the process and against another process, pipes and devices, and the handle table.

#include "WideText.h"

#include "platform/Events.h"
#include "platform/Files.h"
#include "platform/Kernel.h"
#include "platform/TestControl.h"
#include "support/ChildProcess.h"
#include "support/Expect.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace win32;
using platformtest::widened;
using zirktest::ChildChannel;
using zirktest::ChildProcess;

namespace {

// Combined access and share masks for cases that need both reading and writing, or sharing both.
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Counts the entries of /proc/self/fd, that is, this process's open descriptors. The iterator
// holds one descriptor of its own while it walks the directory, but it does so on every call, so
// the SetUp and TearDown counts stay comparable.
std::size_t openDescriptorCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Reads the file through plain iostreams rather than CreateFileW, so tests can check what is on
// disk without relying on the code under test.
std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Opens with CreateFileW; the last error it left is kept beside the handle.
struct Opened {
    // Whatever CreateFileW returned, possibly INVALID_HANDLE_VALUE.
    HANDLE handle;
    // GetLastError taken straight after the call, before any other call could overwrite it.
    DWORD error;
    bool valid() const { return handle != INVALID_HANDLE_VALUE; }
};

// Seeding the last error with 0xDEAD lets a test tell a call that set ERROR_SUCCESS from one that
// left the error untouched. For example, OPEN_ALWAYS on a new file must report ERROR_SUCCESS,
// which a seed of 0 could not show.
Opened openFile(const std::string& path, DWORD access, DWORD share, DWORD disposition) {
    SetLastError(0xDEAD);
    const HANDLE handle = CreateFileW(widened(path).c_str(), access, share, nullptr, disposition, 0, nullptr);
    return {handle, GetLastError()};
}

// Everything from the current position to the end, in reads of `chunk` bytes; also counts the reads.
std::string readRest(HANDLE file, DWORD chunk = 4096, int* reads = nullptr) {
    std::string all;
    std::vector<char> buffer(chunk);
    for (;;) {
        // Seeded with a nonzero value so that a ReadFile that never stored its count cannot pass
        // for the zero-byte end of file.
        DWORD got = 0xFFFF;
        if (!ReadFile(file, buffer.data(), chunk, &got, nullptr)) {
            // Records a nonfatal failure and returns what was read so far, so the calling test
            // carries on and its content check reports the shortfall.
            ADD_FAILURE() << "ReadFile failed with " << GetLastError();
            return all;
        }
        if (reads != nullptr) ++*reads;
        // Only a successful zero-byte read ends the loop. A file of exactly `chunk` bytes
        // therefore takes two reads: one full read, then one that returns 0.
        if (got == 0) return all;
        all.append(buffer.data(), got);
    }
}

// Fixture for every test here. It snapshots the handle table size and the descriptor count before
// each test and requires both to be back to those numbers afterwards, so each test must close
// every handle it opens.
class Files : public ::testing::Test {
protected:
    void SetUp() override {
        handlesBefore_ = win32::testing::openHandleCount();
        descriptorsBefore_ = openDescriptorCount();
    }
    void TearDown() override {
        EXPECT_EQ(win32::testing::openHandleCount(), handlesBefore_) << "a handle was left open";
        EXPECT_EQ(openDescriptorCount(), descriptorsBefore_) << "a file descriptor was leaked";
    }
    // Builds a path below the test's temporary folder without creating anything; write() creates
    // the file and returns its path, which tests use as the file name.
    std::string path(const std::string& name) const { return folder_.path() + "/" + name; }
    std::string write(const std::string& name, const std::string& content) const {
        return folder_.writeFile(name, content);
    }

    zirktest::TempFolder folder_;

private:
    std::size_t handlesBefore_ = 0;
    std::size_t descriptorsBefore_ = 0;
};

}  // namespace

// --- Dispositions and the last error they leave ---

TEST_F(Files, OpenExistingReadsTheWholeFile) {
    // The content mixes LF and CRLF and is read in 5-byte chunks, 19 bytes over four reads plus
    // the empty fifth. This shows the bytes arrive unchanged across chunk boundaries, with no
    // line-ending translation.
    const std::string file = write("config", "line one\nline two\r\n");
    const Opened f = openFile(file, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_TRUE(f.valid()) << f.error;
    EXPECT_EQ(readRest(f.handle, 5), "line one\nline two\r\n");
    EXPECT_TRUE(CloseHandle(f.handle));
}

TEST_F(Files, OpenAlwaysCreatesAnEmptyFileOrOpensTheOneThereWithAlreadyExists) {
    const std::string file = path("created");
    Opened f = openFile(file, kReadWrite, 0, OPEN_ALWAYS);
    ASSERT_TRUE(f.valid()) << f.error;
    // The seed was 0xDEAD, so this proves that OPEN_ALWAYS clears the last error when it creates
    // the file.
    EXPECT_EQ(f.error, ERROR_SUCCESS);
    EXPECT_EQ(readRest(f.handle), "");
    CloseHandle(f.handle);
    ASSERT_TRUE(std::filesystem::is_regular_file(file));

    // The file is rewritten with content so the second OPEN_ALWAYS has something it could wrongly
    // truncate.
    write("created", "kept");
    f = openFile(file, kReadWrite, 0, OPEN_ALWAYS);
    ASSERT_TRUE(f.valid()) << f.error;
    EXPECT_EQ(f.error, ERROR_ALREADY_EXISTS);
    EXPECT_EQ(readRest(f.handle), "kept") << "OPEN_ALWAYS never truncates";
    CloseHandle(f.handle);
}

TEST_F(Files, CreateAlwaysTruncatesAndSaysItExisted) {
    const std::string file = write("old", "previous content");
    const Opened f = openFile(file, kReadWrite, 0, CREATE_ALWAYS);
    ASSERT_TRUE(f.valid()) << f.error;
    EXPECT_EQ(f.error, ERROR_ALREADY_EXISTS);
    CloseHandle(f.handle);
    // Checked after closing, through iostreams, to confirm the truncation reached the disk.
    EXPECT_EQ(contentOf(file), "");

    const Opened created = openFile(path("new"), kReadWrite, 0, CREATE_ALWAYS);
    ASSERT_TRUE(created.valid()) << created.error;
    EXPECT_EQ(created.error, ERROR_SUCCESS);
    CloseHandle(created.handle);
}

TEST_F(Files, CreateNewRefusesAnExistingFile) {
    const std::string file = write("there", "x");
    const Opened f = openFile(file, kReadWrite, 0, CREATE_NEW);
    EXPECT_FALSE(f.valid());
    EXPECT_EQ(f.error, ERROR_FILE_EXISTS);
    // A refused CREATE_NEW must leave the existing content untouched.
    EXPECT_EQ(contentOf(file), "x");

    const Opened created = openFile(path("fresh"), kReadWrite, 0, CREATE_NEW);
    ASSERT_TRUE(created.valid()) << created.error;
    CloseHandle(created.handle);
}

TEST_F(Files, TruncateExistingEmptiesTheFile) {
    const std::string file = write("log", "0123456789");
    // Write access is required here; TruncateWithoutWriteAccess below shows the read-only form is
    // rejected.
    const Opened f = openFile(file, kReadWrite, 0, TRUNCATE_EXISTING);
    ASSERT_TRUE(f.valid()) << f.error;
    CloseHandle(f.handle);
    EXPECT_EQ(contentOf(file), "");
}

struct OpenFailureCase {
    const char* name;
    // The existing comment describes this field.
    const char* relativePath;  // below the test's folder, which holds "file" and "folder/"
    DWORD access;
    DWORD disposition;
    // Last error the failed open must leave.
    DWORD error;
};

// Makes gtest print the case name rather than the struct's raw bytes.
inline void PrintTo(const OpenFailureCase& c, std::ostream* os) { *os << c.name; }

// Parameterised fixture that keeps the leak checks of Files.
class FilesOpenFailure : public Files, public ::testing::WithParamInterface<OpenFailureCase> {};

// The final lambda names each generated test after its case, so the names must be unique valid
// identifiers. A missing parent folder gives ERROR_PATH_NOT_FOUND even for creating dispositions.
// A regular file used as a folder also counts as a path error, while opening a folder itself is
// ERROR_ACCESS_DENIED.
INSTANTIATE_TEST_SUITE_P(
    Errors, FilesOpenFailure,
    ::testing::Values(
        OpenFailureCase{"MissingFile", "missing", GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        OpenFailureCase{"MissingFileInFolder", "folder/missing", GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        OpenFailureCase{"MissingFileTruncated", "missing", kReadWrite, TRUNCATE_EXISTING, ERROR_FILE_NOT_FOUND},
        OpenFailureCase{"MissingFolder", "nofolder/file", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        OpenFailureCase{"MissingFolders", "no/such/folder/file", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        OpenFailureCase{"CreateInMissingFolder", "nofolder/file", kReadWrite, OPEN_ALWAYS, ERROR_PATH_NOT_FOUND},
        OpenFailureCase{"CreateNewInMissingFolder", "nofolder/file", kReadWrite, CREATE_NEW, ERROR_PATH_NOT_FOUND},
        OpenFailureCase{"FileUsedAsFolder", "file/inner", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        OpenFailureCase{"FolderForReading", "folder", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        OpenFailureCase{"FolderForWriting", "folder", kReadWrite, OPEN_ALWAYS, ERROR_ACCESS_DENIED},
        OpenFailureCase{"TruncateWithoutWriteAccess", "file", GENERIC_READ, TRUNCATE_EXISTING,
                        ERROR_INVALID_PARAMETER},
        OpenFailureCase{"DispositionZero", "file", GENERIC_READ, 0, ERROR_INVALID_PARAMETER},
        OpenFailureCase{"DispositionPastLast", "file", GENERIC_READ, TRUNCATE_EXISTING + 1, ERROR_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<OpenFailureCase>& c) { return c.param.name; });

// Every case starts from the same layout: "file" holding "content" and an empty "folder". After
// the failed open, the test checks that the file kept its content and that no "nofolder" was made
// along the way.
TEST_P(FilesOpenFailure, GivesTheWindowsError) {
    const auto& c = GetParam();
    write("file", "content");
    std::filesystem::create_directory(path("folder"));
    const Opened f = openFile(path(c.relativePath), c.access, FILE_SHARE_READ, c.disposition);
    EXPECT_FALSE(f.valid());
    EXPECT_EQ(f.error, c.error);
    EXPECT_EQ(contentOf(path("file")), "content");
    EXPECT_FALSE(std::filesystem::exists(path("nofolder"))) << "no folder is created on the way";
}

TEST_F(Files, PathsThatAreNoNames) {
    // Clearing the last error ensures the errors checked below come from these calls.
    SetLastError(0);
    EXPECT_EQ(CreateFileW(u"", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    // A null name is a parameter error, while an empty name counts as a missing path.
    EXPECT_EQ(CreateFileW(nullptr, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // 0xD800 is a lone high surrogate at the end of the name, so the UTF-16 name is not valid
    // Unicode. The open must fail with ERROR_INVALID_NAME.
    const std::u16string unpaired = widened(folder_.path() + "/bad") + char16_t(0xD800);
    EXPECT_EQ(CreateFileW(unpaired.c_str(), kReadWrite, 0, nullptr, OPEN_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST_F(Files, NonAsciiNamesAreUtf8OnDisk) {
    // The narrow name written to disk is expected to be the UTF-8 form of the wide name opened
    // below, so CreateFileW must convert wide names to UTF-8.
    const std::string file = write("\xC3\xA9t\xC3\xA9.cfg", "summer");
    const std::u16string wide = widened(folder_.path() + "/") + u"\u00E9t\u00E9.cfg";
    const HANDLE f = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(readRest(f), "summer");
    CloseHandle(f);
}

// --- Reading ---

TEST_F(Files, ReadOfExactlyOneChunkTakesASecondReadForTheEnd) {
    // With 4096 bytes and 4096-byte reads, the first read fills the buffer and cannot signal the
    // end. A second read returning 0 is needed, so reads must be exactly 2.
    const std::string content(4096, 'z');
    const Opened f = openFile(write("chunk", content), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_TRUE(f.valid());
    int reads = 0;
    EXPECT_EQ(readRest(f.handle, 4096, &reads), content);
    EXPECT_EQ(reads, 2);
    CloseHandle(f.handle);
}

TEST_F(Files, ReadFailures) {
    const std::string file = write("data", "abc");
    // The file is opened for writing only, so the first ReadFile below is refused for lack of read
    // access.
    const Opened writer = openFile(file, GENERIC_WRITE, 0, OPEN_EXISTING);
    ASSERT_TRUE(writer.valid());
    char buffer[8];
    // Seeded with 77 so the test can see that a failed ReadFile stores 0 in the count.
    DWORD got = 77;
    EXPECT_FALSE(ReadFile(writer.handle, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "the handle was not opened for reading";
    EXPECT_EQ(got, 0u);
    CloseHandle(writer.handle);

    got = 77;
    // The value of a handle that was just closed must be rejected as invalid. No open happens in
    // between, so the value cannot have been handed out again.
    EXPECT_FALSE(ReadFile(writer.handle, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << "closed handle";
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    const Opened reader = openFile(file, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_TRUE(reader.valid());
    // The test expects any non-null overlapped pointer to be refused with ERROR_INVALID_PARAMETER,
    // so the address of an int is enough to make it non-null.
    int overlapped = 0;
    EXPECT_FALSE(ReadFile(reader.handle, buffer, sizeof buffer, &got, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "no overlapped reads";
    // A null buffer with a nonzero length is refused as a parameter error.
    EXPECT_FALSE(ReadFile(reader.handle, nullptr, 1, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(reader.handle);
}

// --- File pointer ---

struct SeekCase {
    const char* name;
    LONG start;  // position before the move
    LONG distance;
    // Whether a pointer to `high` is passed at all; without it the move is 32-bit only.
    bool withHigh;
    // High 32 bits passed in, read only when withHigh is set.
    LONG high;
    DWORD method;
    // Expected return value: the low 32 bits of the new position, or INVALID_SET_FILE_POINTER.
    DWORD result;
    // Expected value of the high part after the call; for a refused move this is the value passed
    // in, unchanged.
    LONG highAfter;
    DWORD error;  // last error; 0xDEAD: left as it was
};

inline void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.name; }

class FilePointer : public Files, public ::testing::WithParamInterface<SeekCase> {};

// The file holds the ten digits "0123456789".
INSTANTIATE_TEST_SUITE_P(
    Moves, FilePointer,
    ::testing::Values(
        SeekCase{"FromBegin", 5, 3, false, 0, FILE_BEGIN, 3, 0, 0xDEAD},
        SeekCase{"BackFromCurrent", 5, -2, false, 0, FILE_CURRENT, 3, 0, 0xDEAD},
        SeekCase{"BackFromEnd", 0, -4, false, 0, FILE_END, 6, 0, 0xDEAD},
        SeekCase{"PastTheEnd", 0, 20, false, 0, FILE_END, 30, 0, 0xDEAD},
        SeekCase{"HighPartFromBegin", 0, 5, true, 1, FILE_BEGIN, 5, 1, 0xDEAD},
        // With a high part of 0 the low part is unsigned: 0xFFFFFFFE is a position near 4 GiB, not -2.
        SeekCase{"LowPartIsUnsignedWithHighPart", 0, -2, true, 0, FILE_BEGIN, 0xFFFFFFFEu, 0, 0xDEAD},
        SeekCase{"NegativeWithHighPart", 5, -2, true, -1, FILE_CURRENT, 3, 0, 0xDEAD},
        // A position whose low part looks like the failure value succeeds with the last error cleared.
        SeekCase{"LowPartLikeFailure", 0, -1, true, 0, FILE_BEGIN, INVALID_SET_FILE_POINTER, 0, ERROR_SUCCESS},
        SeekCase{"BeforeTheStart", 5, -6, false, 0, FILE_CURRENT, INVALID_SET_FILE_POINTER, 0, ERROR_NEGATIVE_SEEK},
        SeekCase{"BeforeTheStartFromEnd", 5, -11, false, 0, FILE_END, INVALID_SET_FILE_POINTER, 0,
                 ERROR_NEGATIVE_SEEK},
        SeekCase{"BeforeTheStartWithHighPart", 5, -6, true, -1, FILE_CURRENT, INVALID_SET_FILE_POINTER, -1,
                 ERROR_NEGATIVE_SEEK},
        SeekCase{"UnknownMethod", 5, 0, false, 0, FILE_END + 1, INVALID_SET_FILE_POINTER, 0, ERROR_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<SeekCase>& c) { return c.param.name; });

// The cases trace as follows: BackFromEnd is 10-4=6 and PastTheEnd is 10+20=30, beyond the end.
// HighPartFromBegin gives position 2^32+5, returned as low 5 and high 1. NegativeWithHighPart
// treats high -1 with low -2 as the 64-bit value -2, so 5-2=3 with high 0. BeforeTheStart is
// 5-6=-1, refused.
TEST_P(FilePointer, MovesAsWindowsDoes) {
    const auto& c = GetParam();
    const Opened f = openFile(write("digits", "0123456789"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_TRUE(f.valid());
    // Places the pointer at the case's start first; every start is below 10, so the returned low
    // part equals it.
    ASSERT_EQ(SetFilePointer(f.handle, c.start, nullptr, FILE_BEGIN), static_cast<DWORD>(c.start));

    // A copy, because the parameter is const and SetFilePointer writes the high part back.
    LONG high = c.high;
    // Rows that expect 0xDEAD prove that a successful move leaves the last error alone.
    SetLastError(0xDEAD);
    EXPECT_EQ(SetFilePointer(f.handle, c.distance, c.withHigh ? &high : nullptr, c.method), c.result);
    EXPECT_EQ(GetLastError(), c.error);
    if (c.withHigh) {
        EXPECT_EQ(high, c.highAfter);
    }

    // A refused move is checked by reading the next digit. For BeforeTheStart, which starts at 5,
    // it must still be '5'.
    if (c.result == INVALID_SET_FILE_POINTER && c.error != ERROR_SUCCESS) {
        char next = 0;
        DWORD got = 0;
        ASSERT_TRUE(ReadFile(f.handle, &next, 1, &got, nullptr));
        EXPECT_EQ(next, '0' + c.start) << "a refused move leaves the pointer where it was";
    } else if (!c.withHigh && c.result < 10) {
        char next = 0;
        DWORD got = 0;
        ASSERT_TRUE(ReadFile(f.handle, &next, 1, &got, nullptr));
        EXPECT_EQ(next, static_cast<char>('0' + c.result));
    }
    CloseHandle(f.handle);
}

TEST_F(Files, PositionPast32BitsNeedsTheHighPart) {
    const Opened f = openFile(write("digits", "0123456789"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_TRUE(f.valid());
    LONG high = 0;
    // As a LONG the value is negative, but passing a high part of 0 makes the low part unsigned,
    // so this is position 3 GiB.
    ASSERT_EQ(SetFilePointer(f.handle, static_cast<LONG>(0xC0000000u), &high, FILE_BEGIN), 0xC0000000u);

    // 3 GiB + 2 GiB does not fit the 32-bit result the caller asked for.
    SetLastError(0);
    // Without a high pointer the result must fit in 32 bits. 0xC0000000 + 0x7FFFFFFF = 0x13FFFFFFF
    // does not, so the move is refused with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(SetFilePointer(f.handle, 0x7FFFFFFF, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    high = 0;
    // A zero move from the current position reads the position back, proving the refused move
    // changed nothing.
    EXPECT_EQ(SetFilePointer(f.handle, 0, &high, FILE_CURRENT), 0xC0000000u) << "the refused move did not move";
    EXPECT_EQ(high, 0);
    // With the high part, the same sum 0x13FFFFFFF is accepted: low 0x3FFFFFFF, high 1.
    EXPECT_EQ(SetFilePointer(f.handle, 0x7FFFFFFF, &high, FILE_CURRENT), 0x3FFFFFFFu);
    EXPECT_EQ(high, 1);
    CloseHandle(f.handle);
}

TEST_F(Files, SetFilePointerOnABadHandle) {
    SetLastError(0);
    EXPECT_EQ(SetFilePointer(INVALID_HANDLE_VALUE, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// --- Share modes within one process ---

struct ShareCase {
    const char* name;
    DWORD firstAccess, firstShare;
    DWORD secondAccess, secondShare;
    // Whether the second open is expected to succeed while the first handle is still open.
    bool secondOpens;
};

inline void PrintTo(const ShareCase& c, std::ostream* os) { *os << c.name; }

class ShareModes : public Files, public ::testing::WithParamInterface<ShareCase> {};

INSTANTIATE_TEST_SUITE_P(
    Pairs, ShareModes,
    ::testing::Values(
        ShareCase{"ReadersSharingReading", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
        ShareCase{"ReaderSharingMoreThenReader", GENERIC_READ, kShareReadWrite, GENERIC_READ, FILE_SHARE_READ, true},
        ShareCase{"ReaderThenWriter", GENERIC_READ, FILE_SHARE_READ, kReadWrite, 0, false},
        ShareCase{"WriterThenReader", kReadWrite, 0, GENERIC_READ, FILE_SHARE_READ, false},
        ShareCase{"WriterSharingReadingThenReader", GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ,
                  false},
        ShareCase{"ReaderNotSharingThenReader", GENERIC_READ, 0, GENERIC_READ, FILE_SHARE_READ, false},
        ShareCase{"ReaderThenReaderNotSharing", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, 0, false},
        ShareCase{"ReaderThenWriterSharingReading", GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ,
                  false},
        ShareCase{"WritersNotSharing", kReadWrite, 0, kReadWrite, 0, false},
        // Windows lets these in; flock has no lock that admits one writer among readers, so they are refused.
        ShareCase{"WriterAmongReadersSharingWriting", GENERIC_READ, kShareReadWrite, kReadWrite, kShareReadWrite,
                  false},
        ShareCase{"WritersSharingWriting", kReadWrite, kShareReadWrite, kReadWrite, kShareReadWrite, false}),
    [](const ::testing::TestParamInfo<ShareCase>& c) { return c.param.name; });

// Reopening after the first handle is closed must always succeed. This shows a refusal came from
// the first holder and not from the second open's own arguments.
TEST_P(ShareModes, SecondOpenerIsAdmittedOrRefused) {
    const auto& c = GetParam();
    const std::string file = write("shared", "content");
    const Opened first = openFile(file, c.firstAccess, c.firstShare, OPEN_EXISTING);
    ASSERT_TRUE(first.valid()) << first.error;
    const Opened second = openFile(file, c.secondAccess, c.secondShare, OPEN_EXISTING);
    if (c.secondOpens) {
        ASSERT_TRUE(second.valid()) << second.error;
        // Only read access can check that an admitted second opener sees the full content.
        if (c.secondAccess & GENERIC_READ) {
            EXPECT_EQ(readRest(second.handle), "content");
        }
        EXPECT_TRUE(CloseHandle(second.handle));
    } else {
        EXPECT_FALSE(second.valid());
        // A refusal caused by sharing must be reported as ERROR_SHARING_VIOLATION and not as some
        // other error.
        EXPECT_EQ(second.error, ERROR_SHARING_VIOLATION);
    }
    EXPECT_TRUE(CloseHandle(first.handle));

    // Closing the first opener lets the second in.
    const Opened after = openFile(file, c.secondAccess, c.secondShare, OPEN_EXISTING);
    ASSERT_TRUE(after.valid()) << after.error;
    EXPECT_TRUE(CloseHandle(after.handle));
}

TEST_F(Files, RefusedOpenerTruncatesNothingAndCreatesNothing) {
    const std::string file = write("held", "precious");
    const Opened holder = openFile(file, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_TRUE(holder.valid());
    // Each disposition that could create or truncate is tried against the read-only holder. After
    // all of them, the holder still reads "precious", so no refused open truncated the file.
    for (DWORD disposition : {CREATE_ALWAYS, TRUNCATE_EXISTING, OPEN_ALWAYS}) {
        SCOPED_TRACE(disposition);
        const Opened refused = openFile(file, kReadWrite, 0, disposition);
        EXPECT_FALSE(refused.valid());
        EXPECT_EQ(refused.error, ERROR_SHARING_VIOLATION);
    }
    EXPECT_EQ(readRest(holder.handle), "precious");
    CloseHandle(holder.handle);
}

TEST_F(Files, ManyReadersAtOnceThenAWriter) {
    const std::string file = write("many", "shared by all");
    std::vector<HANDLE> readers;
    for (int i = 0; i < 8; ++i) {
        const Opened r = openFile(file, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
        ASSERT_TRUE(r.valid()) << "reader " << i << ": " << r.error;
        readers.push_back(r.handle);
    }
    // Each handle reads the whole content even though the others read before it, which shows the
    // handles do not share a position.
    for (HANDLE r : readers) EXPECT_EQ(readRest(r), "shared by all") << "each reader has its own file pointer";
    // A writer is refused while any reader remains, including the last. Only after all eight
    // handles are closed is it admitted. A refused open returns no handle, so there is nothing to
    // close.
    for (std::size_t i = 0; i < readers.size(); ++i) {
        EXPECT_FALSE(openFile(file, kReadWrite, 0, OPEN_EXISTING).valid()) << "while " << readers.size() - i
                                                                           << " readers remain";
        CloseHandle(readers[i]);
    }
    const Opened writer = openFile(file, kReadWrite, 0, OPEN_EXISTING);
    ASSERT_TRUE(writer.valid()) << writer.error;
    CloseHandle(writer.handle);
}

// --- Share modes against another process ---

namespace {

// The child's half of "open, report, wait for the word, close, report".
void holdUntilTold(const ChildChannel& parent, const std::string& file, DWORD access, DWORD share) {
    // Runs in the child. It sends ERROR_SUCCESS or the open's error, and the parent checks that
    // reply first.
    const HANDLE h = CreateFileW(widened(file).c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
    parent.send(h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS);
    DWORD word = 0;
    // If the parent's channel is gone, the child exits at once with 91. _exit skips destructors
    // and atexit handlers in the child.
    if (!parent.receive(word)) ::_exit(91);
    // The word's value is ignored; its arrival alone tells the child to close.
    parent.send(CloseHandle(h) ? ERROR_SUCCESS : GetLastError());
    // Waiting again keeps the child alive while the parent reopens the file. This separates a
    // release caused by CloseHandle from one caused by the process exiting.
    parent.receive(word);  // stay alive until the test has checked the file is free again
}

}  // namespace

TEST_F(Files, FileHeldExclusivelyByAnotherProcessIsRefusedUntilItCloses) {
    const std::string file = write("exclusive", "content");
    ChildProcess child([&](const ChildChannel& parent) { holdUntilTold(parent, file, kReadWrite, 0); });
    const auto channel = child.channel();
    DWORD reply = 0;
    ASSERT_TRUE(channel.receive(reply));
    ASSERT_EQ(reply, ERROR_SUCCESS) << "the child could not open the file";

    // Both a sharing reader and an exclusive writer must be refused while the child holds the file
    // exclusively.
    for (const auto& [access, share] : {std::pair{GENERIC_READ, FILE_SHARE_READ}, std::pair{kReadWrite, 0u}}) {
        const Opened refused = openFile(file, access, share, OPEN_EXISTING);
        EXPECT_FALSE(refused.valid());
        EXPECT_EQ(refused.error, ERROR_SHARING_VIOLATION);
    }

    // Any value serves; the child only waits for a word to arrive before it closes.
    channel.send(1);
    ASSERT_TRUE(channel.receive(reply));
    EXPECT_EQ(reply, ERROR_SUCCESS) << "the child's CloseHandle failed";
    // The child is still running: its CloseHandle, not its exit, released the file.
    const Opened admitted = openFile(file, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_TRUE(admitted.valid()) << admitted.error;
    if (admitted.valid()) CloseHandle(admitted.handle);
    // Lets the child return normally, so wait() reports 0.
    channel.send(2);
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(Files, ReadersInTwoProcessesShareAndKeepWritersOut) {
    const std::string file = write("readers", "content");
    ChildProcess child(
        [&](const ChildChannel& parent) { holdUntilTold(parent, file, GENERIC_READ, FILE_SHARE_READ); });
    const auto channel = child.channel();
    DWORD reply = 0;
    ASSERT_TRUE(channel.receive(reply));
    ASSERT_EQ(reply, ERROR_SUCCESS);

    const Opened reader = openFile(file, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_TRUE(reader.valid()) << reader.error;
    EXPECT_EQ(readRest(reader.handle), "content");
    CloseHandle(reader.handle);

    // CREATE_ALWAYS is refused because the child's read handle does not share writing. The content
    // check below confirms the refused open truncated nothing.
    const Opened writer = openFile(file, kReadWrite, 0, CREATE_ALWAYS);
    EXPECT_FALSE(writer.valid());
    EXPECT_EQ(writer.error, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(contentOf(file), "content");

    // Child closes on the first word and exits after the second; its close result is received but
    // not checked here.
    channel.send(1);
    ASSERT_TRUE(channel.receive(reply));
    channel.send(2);
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(Files, AnotherProcessIsRefusedWhileThisOneHoldsTheFile) {
    const std::string file = write("ours", "content");
    // The handle is opened before the child starts and closed only after wait(), so the child's
    // open attempt falls entirely within the hold.
    const Opened holder = openFile(file, kReadWrite, 0, OPEN_EXISTING);
    ASSERT_TRUE(holder.valid());
    ChildProcess child([&](const ChildChannel& parent) {
        const Opened attempt = openFile(file, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
        parent.send(attempt.valid() ? ERROR_SUCCESS : attempt.error);
    });
    DWORD reply = 0;
    ASSERT_TRUE(child.channel().receive(reply));
    EXPECT_EQ(reply, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(child.wait(), 0);
    CloseHandle(holder.handle);
}

// --- Pipes and devices: opening never waits, and GetFileType tells them from files ---

TEST_F(Files, OpeningAFifoNeverWaitsForItsOtherEnd) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // In a child: an open that waited for a writer would otherwise hang the test with it.
    ChildProcess child([&](const ChildChannel& parent) {
        const Opened reader = openFile(fifo, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
        // Errors are offset by 1000 so they cannot be mistaken for a FILE_TYPE value in the reply.
        parent.send(reader.valid() ? GetFileType(reader.handle) : 1000 + reader.error);
        if (reader.valid()) CloseHandle(reader.handle);
        // Without a reader there is nobody to write to.
        const Opened writer = openFile(fifo, GENERIC_WRITE, 0, OPEN_EXISTING);
        parent.send(writer.valid() ? ERROR_SUCCESS : writer.error);
    });
    DWORD reply = 0;
    // If the child's open had blocked, no reply would arrive before the child stopped.
    ASSERT_TRUE(child.channel().receive(reply)) << "the open waited";
    EXPECT_EQ(reply, FILE_TYPE_PIPE);
    ASSERT_TRUE(child.channel().receive(reply)) << "the open waited";
    // The test expects a write-only open of a FIFO with no reader to fail with ERROR_GEN_FAILURE
    // instead of waiting.
    EXPECT_EQ(reply, ERROR_GEN_FAILURE);
    EXPECT_EQ(child.wait(), 0);
}

// The state letter of a thread of this process ('S' while it sleeps in a call), or 0 once it is gone.
char threadState(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto end = text.rfind(')');  // the name in parentheses may hold blanks
    // The state letter sits two characters after the last ')', past the blank. The function
    // returns 0 when the stat file cannot be read because the thread has exited, or when the line
    // is too short.
    return end == std::string::npos || end + 2 >= text.size() ? 0 : text[end + 2];
}

TEST_F(Files, ReadOfAFifoWaitsForDataAsOnWindows) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening with O_RDWR makes this descriptor both a reader and a writer, so it opens at once.
    // Keeping it open also stops the FIFO read from seeing end of file.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // never waits on Linux
    ASSERT_GE(writer, 0);
    const Opened reader = openFile(fifo, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_TRUE(reader.valid()) << reader.error;

    // Atomics, because the test thread polls these while the reader thread writes them. `got` and
    // `error` are read only after join().
    std::atomic<long> readerTid{0};
    std::atomic<bool> done{false};
    std::string got;
    DWORD error = 0;
    std::thread read([&] {
        readerTid = ::syscall(SYS_gettid);
        char buffer[16];
        DWORD count = 0;
        if (ReadFile(reader.handle, buffer, sizeof buffer, &count, nullptr))
            got.assign(buffer, count);
        else
            error = GetLastError();
        done = true;
    });
    // The read must be waiting for data, not have given up with "try again".
    EXPECT_TRUE(zirktest::eventually([&] { return done || (readerTid != 0 && threadState(readerTid) == 'S'); }));
    // The 4 bytes wake the blocked read, which must then return exactly "data".
    EXPECT_EQ(::write(writer, "data", 4), 4);
    read.join();
    EXPECT_EQ(error, ERROR_SUCCESS);
    EXPECT_EQ(got, "data");
    CloseHandle(reader.handle);
    ::close(writer);
}

TEST_F(Files, GetFileType) {
    const std::string file = write("file", "x");
    const std::string link = path("null-link");
    // The symlink points at /dev/null, to check that the type is taken from the link's target and
    // not from the link itself.
    ASSERT_EQ(::symlink("/dev/null", link.c_str()), 0);
    struct Case {
        std::string path;
        DWORD type;
    };
    for (const Case& c : {Case{file, FILE_TYPE_DISK}, Case{"/dev/null", FILE_TYPE_CHAR}, Case{link, FILE_TYPE_CHAR}}) {
        const Opened f = openFile(c.path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
        ASSERT_TRUE(f.valid()) << c.path << ": " << f.error;
        EXPECT_EQ(GetFileType(f.handle), c.type) << c.path;

        // The test expects the next GetFileType to fail with FILE_TYPE_UNKNOWN and leave
        // ERROR_IO_DEVICE as the last error.
        win32::testing::failNextCalls("GetFileType", ERROR_IO_DEVICE);
        EXPECT_EQ(GetFileType(f.handle), FILE_TYPE_UNKNOWN);
        EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
        CloseHandle(f.handle);

        SetLastError(0);
        // The handle was just closed, so its value must now be rejected as invalid.
        EXPECT_EQ(GetFileType(f.handle), FILE_TYPE_UNKNOWN) << "a closed handle";
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }

    // An event is a live handle but not a file, so GetFileType must still return FILE_TYPE_UNKNOWN
    // with ERROR_INVALID_HANDLE.
    const HANDLE event = CreateEventW(nullptr, 0, 0, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(GetFileType(event), FILE_TYPE_UNKNOWN) << "not a file";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);
}

// --- The handle table ---

TEST_F(Files, CloseHandleValidatesTheHandle) {
    const Opened f = openFile(write("once", "x"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_TRUE(f.valid());
    const std::size_t open = win32::testing::openHandleCount();
    EXPECT_TRUE(CloseHandle(f.handle));
    // Closing the handle must remove exactly one entry from the handle table.
    EXPECT_EQ(win32::testing::openHandleCount(), open - 1);

    int notAHandle = 0;
    // A second close of the same handle, null, INVALID_HANDLE_VALUE and the address of a local int
    // must each fail with ERROR_INVALID_HANDLE.
    for (HANDLE bad : {f.handle, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, static_cast<HANDLE>(&notAHandle)}) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST_F(Files, HandlesAreDistinctWhileOpen) {
    const std::string file = write("same", "x");
    const Opened a = openFile(file, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    const Opened b = openFile(file, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_TRUE(a.valid() && b.valid());
    EXPECT_NE(a.handle, b.handle);
    // Besides being distinct, the handles must not be null.
    EXPECT_NE(a.handle, nullptr);
    EXPECT_TRUE(CloseHandle(a.handle));
    char c = 0;
    DWORD got = 0;
    // One byte is read through the remaining handle after its sibling on the same file was closed.
    EXPECT_TRUE(ReadFile(b.handle, &c, 1, &got, nullptr)) << "closing one handle leaves the other usable";
    EXPECT_EQ(c, 'x');
    EXPECT_TRUE(CloseHandle(b.handle));
}

// Four threads each run 200 rounds of open, read and close concurrently. 14 is the length of
// "shared content", which fits the 32-byte buffer in one read.
TEST_F(Files, ThreadsOpeningReadingAndClosingTogetherLeaveNothingOpen) {
    const std::string file = write("busy", "shared content");
    std::vector<std::thread> threads;
    // Each thread counts failures in its own slot, so no counter is written by two threads. The
    // fixture's TearDown then checks that the handle table and descriptor count are back to their
    // starting values.
    std::array<int, 4> failures{};
    for (std::size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const HANDLE h =
                    CreateFileW(widened(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
                char buffer[32];
                DWORD got = 0;
                if (h == INVALID_HANDLE_VALUE || !ReadFile(h, buffer, sizeof buffer, &got, nullptr) || got != 14 ||
                    !CloseHandle(h))
                    ++failures[t];
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}
