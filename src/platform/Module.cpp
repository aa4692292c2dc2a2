/*
 * Reports the running executable's path the way GetModuleFileNameW does for the null module: it
 * reads /proc/self/exe and converts the result to UTF-16, unless a test has set an override
 * through testing::setModuleFileName. The override is shared state guarded by overrideMutex, and
 * that mutex is handed to the fork machinery in ModuleFileName order.
 */
#include "KernelObjects.h"
#include "Utf.h"

#include "platform/Forks.h"
#include "platform/TestControl.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace win32 {
namespace {

std::mutex overrideMutex;
std::optional<std::u16string> moduleFileNameOverride;

const bool overrideTakesPartInForks =
    detail::takePartInForks({detail::ForkOrder::ModuleFileName, &overrideMutex});

bool executablePath(std::u16string& path) {
    {
        std::lock_guard<std::mutex> lock(overrideMutex);
        if (moduleFileNameOverride) {
            path = *moduleFileNameOverride;
            return true;
        }
    }
    std::string bytes(4096, '\0');
    // readlink neither terminates nor reports truncation, so a result that fills the buffer may be
    // cut off; the buffer doubles from 4096 until the length comes out strictly smaller.
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", bytes.data(), bytes.size());
        if (n < 0) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return false;
        }
        if (static_cast<std::size_t>(n) < bytes.size()) {
            bytes.resize(static_cast<std::size_t>(n));
            break;
        }
        bytes.resize(bytes.size() * 2);
    }
    // A path that is not UTF-8 is shown with replacement characters, as Windows shows unmappable names.
    detail::utf8ToUtf16(bytes, path, true);
    return true;
}

}  // namespace

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
    DWORD error = 0;
    if (detail::injectedFailure("GetModuleFileNameW", &error)) return 0;
    if (module != nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (buffer == nullptr && size > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string path;
    if (!executablePath(path)) return 0;
    // The path fits only with room left for the terminator, so a 5-character path needs a size of
    // 6; the return value excludes the terminator.
    if (path.size() < size) {
        std::copy(path.begin(), path.end(), buffer);
        buffer[path.size()] = 0;
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(path.size());
    }
    // With size 4 and a 5-character path, 3 characters and a terminator are written and 4 is
    // returned; size 0 writes nothing.
    if (size > 0) {
        std::copy_n(path.begin(), size - 1, buffer);
        buffer[size - 1] = 0;
    }
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

void testing::setModuleFileName(const std::u16string& path) {
    std::lock_guard<std::mutex> lock(overrideMutex);
    moduleFileNameOverride = path;
}

void testing::clearModuleFileName() {
    std::lock_guard<std::mutex> lock(overrideMutex);
    moduleFileNameOverride.reset();
}

}  // namespace win32
