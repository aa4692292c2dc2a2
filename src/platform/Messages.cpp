/*
 * Answers FormatMessageW only for system messages, looking each error number up in a fixed table
 * of English texts, converting the text to UTF-16 and either handing back a malloc'd copy or
 * copying it into the caller's buffer. A buffer allocated here is meant to be released with
 * LocalFree, which frees it with free. Either call can be made to fail by a test control before it
 * does any work.
 */
#include "KernelObjects.h"
#include "Utf.h"

#include "platform/opengl32/Gdi.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace win32 {
namespace {

// One table entry: an error number and its UTF-8 text, which already carries its CR LF ending.
struct MessageText {
    DWORD id;
    const char* text;
};

// The system's English texts for the error numbers the stand-ins produce, each ending in CR LF as on Windows.
constexpr MessageText kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully.\r\n"},
    {ERROR_INVALID_FUNCTION, "Incorrect function.\r\n"},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified.\r\n"},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file.\r\n"},
    {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
    {ERROR_INVALID_HANDLE, "The handle is invalid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command.\r\n"},
    {ERROR_INVALID_DATA, "The data is invalid.\r\n"},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning.\r\n"},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process.\r\n"},
    {ERROR_LOCK_VIOLATION,
     "The process cannot access the file because another process has locked a portion of the file.\r\n"},
    {ERROR_NOT_SUPPORTED, "The request is not supported.\r\n"},
    {ERROR_FILE_EXISTS, "The file exists.\r\n"},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
    {ERROR_OPEN_FAILED, "The system cannot open the device or file specified.\r\n"},
    {ERROR_DISK_FULL, "There is not enough space on the disk.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small.\r\n"},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found.\r\n"},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found.\r\n"},
    {ERROR_NEGATIVE_SEEK, "An attempt was made to move the file pointer before the beginning of the file.\r\n"},
    {ERROR_NOT_LOCKED, "The segment is already unlocked.\r\n"},
    {ERROR_LOCK_FAILED, "Unable to lock a region of a file.\r\n"},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists.\r\n"},
    {ERROR_BUSY, "The requested resource is in use.\r\n"},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long.\r\n"},
    {WAIT_TIMEOUT, "The wait operation timed out.\r\n"},
    {ERROR_MR_MID_NOT_FOUND,
     "The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
    {ERROR_INVALID_FLAGS, "Invalid flags.\r\n"},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running.\r\n"},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service.\r\n"},
    {ERROR_NO_UNICODE_TRANSLATION,
     "No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error.\r\n"},
    {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system.\r\n"},
    {ERROR_BAD_EXE_FORMAT, "%1 is not a valid Win32 application.\r\n"},
    {ERROR_INVALID_ADDRESS, "Attempt to access invalid address.\r\n"},
    {ERROR_MAPPED_ALIGNMENT, "The base address or the file offset specified does not have the proper alignment.\r\n"},
    {ERROR_UNKNOWN_REVISION, "The revision level is unknown.\r\n"},
    {ERROR_INVALID_SECURITY_DESCR, "The security descriptor structure is invalid.\r\n"},
    {ERROR_INVALID_WINDOW_HANDLE, "Invalid window handle.\r\n"},
    {ERROR_CANNOT_FIND_WND_CLASS, "Cannot find window class.\r\n"},
    {ERROR_CLASS_ALREADY_EXISTS, "Class already exists.\r\n"},
    {ERROR_INVALID_INDEX, "Invalid index.\r\n"},
    {ERROR_RESOURCE_NAME_NOT_FOUND, "The specified resource name cannot be found in the image file.\r\n"},
    {ERROR_SERVICE_DISABLED,
     "The service cannot be started, either because it is disabled or because it has no enabled devices "
     "associated with it.\r\n"},
    {ERROR_DATABASE_DOES_NOT_EXIST, "The database specified does not exist.\r\n"},
    {RPC_S_SERVER_UNAVAILABLE, "The RPC server is unavailable.\r\n"},
    {ERROR_INVALID_PIXEL_FORMAT, "The pixel format is invalid.\r\n"},
};

// A linear search of kMessages; the first entry with the number wins, and a number not listed
// gives null.
const char* findMessage(DWORD id) {
    for (const auto& m : kMessages)
        if (m.id == id) return m.text;
    return nullptr;
}

}  // namespace

DWORD FormatMessageW(DWORD flags, const void* source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                     DWORD size, void* arguments) {
    (void)source;
    (void)arguments;
    DWORD error = 0;
    // An injected failure returns 0 before any argument is checked; injectedFailure has already
    // set the last error.
    if (detail::injectedFailure("FormatMessageW", &error)) return 0;
    // Any flag outside these three is refused; source and arguments are ignored, so texts with %1
    // or %2 come back with the inserts left as they are.
    constexpr DWORD known = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                            FORMAT_MESSAGE_FROM_SYSTEM;
    // FORMAT_MESSAGE_FROM_SYSTEM is required, the buffer may not be null, and the language must be
    // 0 or LANG_USER_DEFAULT; nothing is written when any of these fails.
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & ~known) != 0 || buffer == nullptr ||
        (languageId != 0 && languageId != LANG_USER_DEFAULT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A number missing from the table fails with ERROR_MR_MID_NOT_FOUND rather than producing an
    // empty message.
    const char* text = findMessage(messageId);
    if (text == nullptr) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    std::u16string wide;
    detail::utf8ToUtf16(text, wide);
    // Counts the terminator: "Invalid flags.\r\n" is 16 units, so 17 units of sizeof(WCHAR) bytes
    // are copied.
    const auto bytes = (wide.size() + 1) * sizeof(WCHAR);
    // Here buffer is taken as the address of an LPWSTR, which receives the new block; size is not
    // consulted.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        auto* memory = static_cast<WCHAR*>(std::malloc(bytes));
        // On allocation failure the caller's pointer is left untouched.
        if (memory == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(memory, wide.c_str(), bytes);
        *reinterpret_cast<LPWSTR*>(buffer) = memory;
    } else {
        // size counts WCHARs including the terminator: for the 16-unit text above, size 16 fails
        // with ERROR_INSUFFICIENT_BUFFER and nothing is copied, while 17 fits.
        if (size < wide.size() + 1) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(buffer, wide.c_str(), bytes);
    }
    // The length without the terminator, 16 in the example, as on Windows.
    return static_cast<DWORD>(wide.size());
}

HLOCAL LocalFree(HLOCAL memory) {
    DWORD error = 0;
    // An injected failure is reported, but the memory is not leaked for it.
    HLOCAL result = detail::injectedFailure("LocalFree", &error) ? memory : nullptr;
    // A null memory is passed to free, which does nothing with it, and the call then returns null.
    std::free(memory);
    return result;
}

}  // namespace win32
