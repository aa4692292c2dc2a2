#pragma once
// Known folders of the shell. The machine's application-data folder is $PROGRAMDATA when that is set
// and not empty, else /etc.

#include "platform/Win32Types.h"

namespace win32 {

// {62AB5D82-FDC1-4DC3-A9DD-070D1D495D97}
constexpr GUID FOLDERID_ProgramData = {0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};

// On success *path receives a CoTaskMemAlloc'd zero-terminated text; on failure it receives null.
// Only FOLDERID_ProgramData is known; any other folder fails with HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
HRESULT SHGetKnownFolderPath(const GUID& folderId, DWORD flags, HANDLE token, LPWSTR* path);
void CoTaskMemFree(void* memory);

}  // namespace win32
