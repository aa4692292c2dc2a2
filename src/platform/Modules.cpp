#include "KernelObjects.h"
#include "Utf.h"

#include "platform/Forks.h"
#include "platform/Modules.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace win32 {
namespace {

// Modules given out by LoadLibraryW and not yet freed, with their reference counts. The loader keeps its
// own counts; this table is what lets GetProcAddress and FreeLibrary refuse a module that was never given
// out (dlsym and dlclose would crash on it).
struct Registry {
    std::mutex mutex;
    std::map<void*, unsigned long> references;
};

Registry& registry() {
    static auto* r = new Registry;  // never destroyed: libraries may be freed during exit
    return *r;
}

const bool modulesTakePartInForks = detail::takePartInForks({detail::ForkOrder::Modules, &registry().mutex});

constexpr unsigned char kOwnClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kOwnByteOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

#if defined(__x86_64__)
#define ZIRK_OWN_MACHINE EM_X86_64
#elif defined(__aarch64__)
#define ZIRK_OWN_MACHINE EM_AARCH64
#elif defined(__i386__)
#define ZIRK_OWN_MACHINE EM_386
#elif defined(__arm__)
#define ZIRK_OWN_MACHINE EM_ARM
#elif defined(__riscv)
#define ZIRK_OWN_MACHINE EM_RISCV
#endif

bool isOwnKindOfSharedObject(const ElfW(Ehdr)& header) {
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != kOwnClass ||
        header.e_ident[EI_DATA] != kOwnByteOrder || header.e_type != ET_DYN)
        return false;
#ifdef ZIRK_OWN_MACHINE
    return header.e_machine == ZIRK_OWN_MACHINE;
#else
    return true;
#endif
}

// The Windows error of a failed dlopen. dlopen reports only text, so the file is looked at afterwards: a
// regular file that is not a shared object of this process's class, byte order and machine (a text file,
// an executable, a library of another architecture) is what Windows calls a bad executable format.
// Anything else (no such file, a folder, a library whose dependencies or symbols are missing) is a module
// that cannot be found.
DWORD loadFailure(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return ERROR_MOD_NOT_FOUND;
    // Non-blocking: the file may have been swapped for a FIFO since the stat.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return ERROR_MOD_NOT_FOUND;
    ElfW(Ehdr) header{};
    ssize_t n;
    do {
        n = ::pread(fd, &header, sizeof header, 0);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n < 0) return ERROR_MOD_NOT_FOUND;
    if (static_cast<std::size_t>(n) < sizeof header) return ERROR_BAD_EXE_FORMAT;
    return isOwnKindOfSharedObject(header) ? ERROR_MOD_NOT_FOUND : ERROR_BAD_EXE_FORMAT;
}

// dlsym also finds symbols of the libraries a module depends on; an export must be the module's own.
bool definedIn(void* module, void* symbol) {
    struct link_map* own = nullptr;
    if (::dlinfo(module, RTLD_DI_LINKMAP, &own) != 0 || own == nullptr) return false;
    Dl_info info{};
    struct link_map* owner = nullptr;
    if (::dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0) return false;
    return owner == own;
}

// Windows libraries that have a stand-in of their own, by the absolute path a caller names them with. The
// stand-in is the file of that name in the platform library's own folder, wherever the platform library was
// loaded from; no environment variable moves it.
struct SystemLibrary {
    std::u16string_view windowsPath;
    const char* file;
};
constexpr SystemLibrary kSystemLibraries[] = {
    {u"C:\\Windows\\System32\\opengl32.dll", "libzirk_opengl32.so"},
};

char16_t asciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// Paths on Windows compare without regard to case.
bool samePathIgnoringCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

std::string platformLibraryFolder() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&platformLibraryFolder), &info) == 0 || info.dli_fname == nullptr)
        return {};
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The stand-in's file for a Windows system library's path; empty for any other path.
std::string systemLibraryFile(std::u16string_view path) {
    for (const auto& library : kSystemLibraries) {
        if (!samePathIgnoringCase(path, library.windowsPath)) continue;
        static const std::string folder = platformLibraryFolder();
        return folder.empty() ? std::string() : folder + "/" + library.file;
    }
    return {};
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR path) {
    DWORD error = 0;
    if (detail::injectedFailure("LoadLibraryW", &error)) return nullptr;
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::u16string_view widePath(path, detail::wideLength(path));
    std::string file = systemLibraryFile(widePath);
    if (file.empty() && !detail::utf16ToUtf8(widePath, file)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // dlopen would search the library path for a relative name. Code loaded into the process must come from
    // exactly the place its path names, so nothing is searched.
    if (file.empty() || file.front() != '/') {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Not under the registry's lock: the library's constructors run here and may use the stand-ins.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        SetLastError(loadFailure(file));
        return nullptr;
    }
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    ++r.references[handle];
    return handle;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
    DWORD error = 0;
    if (detail::injectedFailure("GetProcAddress", &error)) return nullptr;
    auto& r = registry();
    // Held while searching, so that a FreeLibrary on another thread cannot unload the module meanwhile.
    std::lock_guard<std::mutex> lock(r.mutex);
    if (module == nullptr || r.references.count(module) == 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // A "name" below 0x10000 is an ordinal on Windows; shared objects have no ordinals.
    if (reinterpret_cast<std::uintptr_t>(name) <= 0xFFFF) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* symbol = ::dlsym(module, name);
    if (symbol == nullptr || !definedIn(module, symbol)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    FARPROC function = nullptr;
    static_assert(sizeof function == sizeof symbol, "function and object pointers differ in size");
    std::memcpy(&function, &symbol, sizeof function);
    return function;
}

BOOL FreeLibrary(HMODULE module) {
    auto& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = module == nullptr ? r.references.end() : r.references.find(module);
        if (it == r.references.end()) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        if (--it->second == 0) r.references.erase(it);
    }
    // Not under the lock: the library's destructors run here.
    if (::dlclose(module) != 0) {
        SetLastError(ERROR_GEN_FAILURE);
        return 0;
    }
    return 1;
}

}  // namespace win32
