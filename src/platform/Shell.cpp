/*
 * Serves the known-folder query for ProgramData only. The path comes from the PROGRAMDATA
 * environment variable, or "/etc" when it is unset or empty, and is returned as a malloc'd UTF-16
 * string that the caller hands back through CoTaskMemFree.
 */
#include "platform/Shell.h"

#include "KernelObjects.h"
#include "Utf.h"

#include <cstdlib>
#include <cstring>

namespace win32 {

HRESULT SHGetKnownFolderPath(const GUID& folderId, DWORD flags, HANDLE token, LPWSTR* path) {
    (void)flags;
    (void)token;
    if (path == nullptr) return E_INVALIDARG;
    *path = nullptr;
    DWORD error = 0;
    if (detail::injectedFailure("SHGetKnownFolderPath", &error)) return static_cast<HRESULT>(error);
    // Every other folder id is reported as not found.
    if (!(folderId == FOLDERID_ProgramData)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

    const char* variable = std::getenv("PROGRAMDATA");
    std::string folder = (variable != nullptr && *variable != '\0') ? variable : "/etc";
    // Windows gives the folder without a trailing separator.
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();

    std::u16string wide;
    if (!detail::utf8ToUtf16(folder, wide)) return HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION);
    // The copy includes the terminator, so "/etc" takes five units.
    const auto bytes = (wide.size() + 1) * sizeof(WCHAR);
    auto* memory = static_cast<WCHAR*>(std::malloc(bytes));
    if (memory == nullptr) return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(memory, wide.c_str(), bytes);
    *path = memory;
    return S_OK;
}

// Frees the buffer that SHGetKnownFolderPath allocated with malloc.
void CoTaskMemFree(void* memory) { std::free(memory); }

}  // namespace win32
