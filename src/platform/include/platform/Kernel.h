#pragma once
// Kernel services: last error, handles, process id, module file name, system message texts and the
// UTF-8/UTF-16 code-page conversions.

#include "platform/Win32Types.h"

namespace win32 {

DWORD GetLastError();
void SetLastError(DWORD error);

// Closes a handle made by any stand-in; an unknown or already closed handle fails with ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE handle);

DWORD GetCurrentProcessId();

// Only the process's own executable (module null) is known. Truncates as Windows does: a buffer too small
// receives size - 1 characters and a terminating zero, the result is size and the last error
// ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);

constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
constexpr DWORD LANG_USER_DEFAULT = 0x0400;

// FORMAT_MESSAGE_FROM_SYSTEM only. With FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer` is really a LPWSTR* that
// receives a LocalAlloc'd text (free it with LocalFree). Returns the number of characters written, not
// counting the terminating zero; 0 with ERROR_MR_MID_NOT_FOUND for a number without a text.
DWORD FormatMessageW(DWORD flags, const void* source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                     DWORD size, void* arguments);

// Returns null on success, the memory itself on failure (as Windows does).
HLOCAL LocalFree(HLOCAL memory);

constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

// CP_UTF8 only. A byteCount/charCount of -1 means zero-terminated input (the terminator is converted too).
// An output size of 0 asks for the required size. With the error flag, malformed input fails with
// ERROR_NO_UNICODE_TRANSLATION; without it, it is replaced by U+FFFD.
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* bytes, int byteCount, LPWSTR out,
                        int outChars);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR chars, int charCount, char* out, int outBytes,
                        const char* defaultChar, BOOL* usedDefaultChar);

}  // namespace win32
