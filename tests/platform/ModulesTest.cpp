// LoadLibraryW, GetProcAddress and FreeLibrary: loading by absolute path only, the Windows error number of
// each failure, exports that are the module's own, and reference counts. The library loaded is the test
// trace library built beside the trace bridge's tests.

#include "WideText.h"

#include "RuntimeCommon/trace_library.h"
#include "platform/Kernel.h"
#include "platform/Modules.h"
#include "platform/TestControl.h"
#include "support/ControlsRestored.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <filesystem>
#include <fstream>
#include <link.h>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace win32;
using platformtest::widened;

namespace {

// An absolute path from the build. It is used both as a narrow path for dlopen and, widened, for
// LoadLibraryW.
constexpr const char* kLibrary = ZIRK_TEST_TRACE_LIBRARY;
using TraceFunction = void (*)(std::uint64_t, std::uint64_t);

// With RTLD_NOLOAD, dlopen returns a handle only for an object that is already loaded and loads
// nothing itself. The reference it takes is given back at once, so asking changes no count.
bool loadedInProcess(const std::string& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) ::dlclose(handle);
    return handle != nullptr;
}

HMODULE loadLibrary() { return LoadLibraryW(widened(kLibrary).c_str()); }

// One load of the library, given back when it goes, so that the next test of the process finds it unloaded.
class LoadedLibrary {
public:
    // Takes one reference. On failure it holds null, and the destructor then frees nothing.
    LoadedLibrary() : module_(loadLibrary()) {}
    ~LoadedLibrary() {
        if (module_ != nullptr) {
            // Each LoadedLibrary gives back exactly the one reference it took, and 1 is TRUE. Any
            // other result shows the counts were off.
            EXPECT_EQ(FreeLibrary(module_), 1);
        }
    }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    HMODULE get() const { return module_; }

private:
    HMODULE module_;
};

// Casts the looked-up address to the function type F; a failed lookup stays null.
template <class F>
F exportOf(HMODULE module, const char* name) {
    return reinterpret_cast<F>(GetProcAddress(module, name));
}

// n excludes the zero and is 0 on failure, which gives an empty string. Each WCHAR is narrowed to
// a char, and that is enough for the ASCII texts compared here.
std::string messageText(DWORD error) {
    WCHAR buffer[256] = {};
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                   buffer, 256, nullptr);
    return std::string(buffer, buffer + n);
}

void writeBytes(const std::string& path, const void* bytes, std::size_t size) {
    // The temporary stream is flushed and closed at the end of the statement. Write errors are not
    // reported.
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
}

// The header of a shared object of this process's kind, to be spoilt one field at a time.
ElfW(Ehdr) ownLibraryHeader() {
    // Zero-initialised, so a short read leaves zeros rather than garbage.
    ElfW(Ehdr) header{};
    // The built library has the process's own word size and machine, so this header is a valid
    // base that the cases below spoil one field at a time.
    std::ifstream(kLibrary, std::ios::binary).read(reinterpret_cast<char*>(&header), sizeof header);
    return header;
}

TEST(LoadLibraryW, LoadsByAbsolutePathAndFindsExports) {
    // The library must not already be in the process, so the load is seen to come from
    // LoadLibraryW.
    ASSERT_FALSE(loadedInProcess(kLibrary));
    const LoadedLibrary loaded;
    const HMODULE module = loaded.get();
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_TRUE(loadedInProcess(kLibrary));

    const auto trace = exportOf<TraceFunction>(module, "logGetGazeVector");
    ASSERT_NE(trace, nullptr);
    // The high bits of the second argument check that no part of a 64-bit argument is lost on its
    // way to the library.
    trace(7, 0xFFFF'FFFF'0000'0001);
    const auto calls = exportOf<TraceLibraryCallsFunction>(module, "traceLibraryCalls");
    ASSERT_NE(calls, nullptr);
    TraceLibraryCall call{};
    // The recorded call must be the one just made, with its name and both arguments as passed.
    ASSERT_EQ(calls(&call, 1), 1u);
    EXPECT_STREQ(call.name, "logGetGazeVector");
    EXPECT_EQ(call.a, 7u);
    EXPECT_EQ(call.b, 0xFFFF'FFFF'0000'0001u);

    // A second load returns the same handle and adds a reference. The two destructors give back
    // both references.
    const LoadedLibrary again;
    EXPECT_EQ(again.get(), module) << "a loaded library is the same module";
}

TEST(GetProcAddress, FindsOnlyTheModulesOwnNamedExports) {
    const LoadedLibrary loaded;
    const HMODULE module = loaded.get();
    ASSERT_NE(module, nullptr);
    struct Case {
        const char* what;
        const char* name;
    };
    // dlsym on a handle would also search the library's dependencies and find malloc there; these
    // cases show that only the module's own exports are returned. Values up to 0xFFFF in the name
    // pointer are ordinals, and they are refused too.
    const Case cases[] = {
        {"a trace name the library does not export", "logGetIOD"},
        {"a function of a library it depends on", "malloc"},
        {"an empty name", ""},
        {"a null name", nullptr},
        {"an ordinal", reinterpret_cast<const char*>(std::uintptr_t{1})},
        {"the largest ordinal", reinterpret_cast<const char*>(std::uintptr_t{0xFFFF})},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(module, c.name), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND) << c.what;
    }
    // A positive check, so the failures above are not down to a broken module.
    EXPECT_NE(GetProcAddress(module, "logInitialise"), nullptr);
}

TEST(GetProcAddress, RefusesModulesItDidNotLoad) {
    int notAModule = 0;
    // dlopen'd directly, this handle was never returned by LoadLibraryW.
    void* loadedBehindItsBack = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(loadedBehindItsBack, nullptr);
    // Closes the direct handle when the test ends, whatever the outcome.
    const std::unique_ptr<void, int (*)(void*)> closed(loadedBehindItsBack, &::dlclose);
    // Null, the address of an int, and a real dlopen handle must all be refused with
    // ERROR_MOD_NOT_FOUND.
    for (HMODULE module : {HMODULE{nullptr}, static_cast<HMODULE>(&notAModule), loadedBehindItsBack}) {
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(module, "logInitialise"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
        SetLastError(0);
        EXPECT_EQ(FreeLibrary(module), 0);
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    }
    // The direct dlopen reference is untouched by the refused frees.
    EXPECT_TRUE(loadedInProcess(kLibrary)) << "a refused FreeLibrary unloads nothing";
}

TEST(FreeLibrary, EachLoadIsGivenBackOnce) {
    const HMODULE module = loadLibrary();
    ASSERT_NE(module, nullptr);
    // Two loads give the same module, which now holds two references.
    ASSERT_EQ(loadLibrary(), module);

    // The first free leaves one reference, so lookups still work.
    EXPECT_EQ(FreeLibrary(module), 1);
    EXPECT_NE(GetProcAddress(module, "logInitialise"), nullptr) << "one reference is left";
    EXPECT_EQ(FreeLibrary(module), 1);

    SetLastError(0);
    // Once both references are given back, the handle is unknown, and lookups and frees fail as
    // for a module never loaded.
    EXPECT_EQ(GetProcAddress(module, "logInitialise"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    SetLastError(0);
    EXPECT_EQ(FreeLibrary(module), 0);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

    // The loader may have unloaded the library, so the new module need not be the old one.
    const LoadedLibrary again;
    ASSERT_NE(again.get(), nullptr);
    EXPECT_NE(GetProcAddress(again.get(), "logInitialise"), nullptr);
}

struct LoadFailureCase {
    const char* name;
    // The path to load, made in a temporary folder where it needs a file; nullopt passes a null path.
    std::optional<std::u16string> (*path)(const zirktest::TempFolder& folder);
    DWORD error;
};

void PrintTo(const LoadFailureCase& c, std::ostream* os) { *os << c.name; }

// Each case gets its own temporary folder for the files it writes.
class LoadFailureTest : public ::testing::TestWithParam<LoadFailureCase> {
protected:
    zirktest::TempFolder folder;
};

TEST_P(LoadFailureTest, FailsWithTheWindowsErrorAndLoadsNothing) {
    const auto path = GetParam().path(folder);
    SetLastError(0);
    // A nullopt path is passed on as a null pointer.
    EXPECT_EQ(LoadLibraryW(path ? path->c_str() : nullptr), nullptr);
    EXPECT_EQ(GetLastError(), GetParam().error);
    // No case may load the library, including through a dlopen search on a relative or bare name.
    EXPECT_FALSE(loadedInProcess(kLibrary)) << "nothing was loaded, not even through a search";
}

// Writes only the header's bytes, so even an unspoilt header gives a file with nothing behind it;
// the TruncatedLibrary case relies on this.
std::optional<std::u16string> spoiltHeader(const zirktest::TempFolder& folder, void (*spoil)(ElfW(Ehdr)&)) {
    ElfW(Ehdr) header = ownLibraryHeader();
    spoil(header);
    const std::string path = folder.path() + "/spoilt.so";
    writeBytes(path, &header, sizeof header);
    return widened(path);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LoadFailureTest,
    ::testing::Values(
        // Both would load if dlopen were given them: the first from the current folder, the second (already in
        // the process) from the library path.
        LoadFailureCase{"RelativePathToALibrary",
                        [](const zirktest::TempFolder&) -> std::optional<std::u16string> {
                            // A path containing a slash is resolved by dlopen against the current
                            // folder, so this relative path would load if it were passed through.
                            return widened((std::filesystem::path(".") /
                                            std::filesystem::relative(kLibrary, std::filesystem::current_path()))
                                               .string());
                        },
                        ERROR_MOD_NOT_FOUND},
        LoadFailureCase{
            "BareLibraryName",
            [](const zirktest::TempFolder&) -> std::optional<std::u16string> { return widened("libc.so.6"); },
            ERROR_MOD_NOT_FOUND},
        LoadFailureCase{"WindowsPath",
                        [](const zirktest::TempFolder&) -> std::optional<std::u16string> {
                            // A drive path, which is not an absolute path on this system.
                            return widened("C:\\ProgramData\\ZIRK\\Tracolan.dll");
                        },
                        ERROR_MOD_NOT_FOUND},
        LoadFailureCase{"EmptyPath", [](const zirktest::TempFolder&) -> std::optional<std::u16string> { return u""; },
                        ERROR_MOD_NOT_FOUND},
        LoadFailureCase{"MissingFile",
                        [](const zirktest::TempFolder& f) -> std::optional<std::u16string> {
                            return widened(f.path() + "/absent.so");
                        },
                        ERROR_MOD_NOT_FOUND},
        LoadFailureCase{
            "Folder", [](const zirktest::TempFolder& f) -> std::optional<std::u16string> { return widened(f.path()); },
            ERROR_MOD_NOT_FOUND},
        LoadFailureCase{"TextFile",
                        [](const zirktest::TempFolder& f) -> std::optional<std::u16string> {
                            // The file exists but is not a shared object, so the error is a bad
                            // format and not a missing module.
                            return widened(f.writeFile("text.so", "not a shared library\n"));
                        },
                        ERROR_BAD_EXE_FORMAT},
        LoadFailureCase{"EmptyFile",
                        [](const zirktest::TempFolder& f) -> std::optional<std::u16string> {
                            return widened(f.writeFile("empty.so", ""));
                        },
                        ERROR_BAD_EXE_FORMAT},
        LoadFailureCase{"OtherWordSize",
                        [](const zirktest::TempFolder& f) {
                            return spoiltHeader(f, [](ElfW(Ehdr)& h) {
                                // Swaps 64 and 32 so the header claims the word size this process
                                // does not have.
                                h.e_ident[EI_CLASS] = h.e_ident[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
                            });
                        },
                        ERROR_BAD_EXE_FORMAT},
        LoadFailureCase{"OtherMachine",
                        [](const zirktest::TempFolder& f) {
                            return spoiltHeader(f, [](ElfW(Ehdr)& h) {
                                // Picks a machine other than the library's: x86-64 becomes
                                // AArch64, and any other machine becomes x86-64.
                                h.e_machine = h.e_machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
                            });
                        },
                        ERROR_BAD_EXE_FORMAT},
        LoadFailureCase{
            "Executable",
            [](const zirktest::TempFolder& f) { return spoiltHeader(f, [](ElfW(Ehdr)& h) { h.e_type = ET_EXEC; }); },
            ERROR_BAD_EXE_FORMAT},
        // A library header with nothing behind it: of this process's kind, so only "cannot be loaded".
        LoadFailureCase{"TruncatedLibrary",
                        [](const zirktest::TempFolder& f) { return spoiltHeader(f, [](ElfW(Ehdr)&) {}); },
                        ERROR_MOD_NOT_FOUND},
        LoadFailureCase{"NullPath",
                        [](const zirktest::TempFolder&) -> std::optional<std::u16string> { return std::nullopt; },
                        ERROR_INVALID_PARAMETER},
        LoadFailureCase{"UnpairedSurrogate",
                        [](const zirktest::TempFolder& f) -> std::optional<std::u16string> {
                            // A lone high surrogate is not valid UTF-16, so the name cannot be
                            // converted into a path at all.
                            return widened(f.path() + "/") + u'\xD800' + u".so";
                        },
                        ERROR_INVALID_NAME}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(ModuleErrors, HaveTheirWindowsTexts) {
    EXPECT_EQ(messageText(ERROR_MOD_NOT_FOUND), "The specified module could not be found.\r\n");
    EXPECT_EQ(messageText(ERROR_PROC_NOT_FOUND), "The specified procedure could not be found.\r\n");
    // The %1 insert is left in place, because messageText ignores inserts.
    EXPECT_EQ(messageText(ERROR_BAD_EXE_FORMAT), "%1 is not a valid Win32 application.\r\n");
}

TEST(ModuleControls, InjectedFailuresLoadAndFindNothing) {
    const zirktest::CountedCalls counted;
    const zirktest::InjectedFailuresCleared cleared;
    // Only the next LoadLibraryW call fails.
    win32::testing::failNextCalls("LoadLibraryW", ERROR_ACCESS_DENIED);
    EXPECT_EQ(loadLibrary(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(loadedInProcess(kLibrary));

    const LoadedLibrary loaded;
    const HMODULE module = loaded.get();
    ASSERT_NE(module, nullptr);
    win32::testing::failNextCalls("GetProcAddress", ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(GetProcAddress(module, "logInitialise"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // The call after the injected failure is not failed.
    EXPECT_NE(GetProcAddress(module, "logInitialise"), nullptr);
    // Each count covers the failed call plus one successful one: the injected load plus
    // LoadedLibrary, and the failed lookup plus the one after it.
    EXPECT_EQ(counted("LoadLibraryW"), 2u);
    EXPECT_EQ(counted("GetProcAddress"), 2u);
}

TEST(Modules, ThreadsLoadLookUpAndFreeAtOnce) {
    // This reference keeps the count at one or more, so the threads' frees never unload the
    // library while the others use it.
    const HMODULE held = loadLibrary();  // keeps the library loaded whatever the threads do
    ASSERT_NE(held, nullptr);
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&failures, t] {
            for (int r = 0; r < kRounds; ++r) {
                const HMODULE module = loadLibrary();
                // Each round loads, looks up one name that exists and one that does not, and
                // frees. Each free must return 1.
                if (module == nullptr || GetProcAddress(module, "logInitialise") == nullptr ||
                    GetProcAddress(module, "logGetIOD") != nullptr || FreeLibrary(module) != 1)
                    ++failures[t];
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    EXPECT_NE(GetProcAddress(held, "logInitialise"), nullptr);
    // This gives back the last reference.
    EXPECT_EQ(FreeLibrary(held), 1);
    EXPECT_EQ(GetProcAddress(held, "logInitialise"), nullptr) << "every reference was given back";
}

}  // namespace
