#pragma once
// Process-level utilities: paths, error texts, the three error-code reactions, UTF conversion, UUIDs.

#include "RuntimeCommon/Enums.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Canonical path of the host executable, computed once; "exepatherror/exepath" when it cannot be had.
std::string getExePath();

// The machine's configuration folder: the application-data folder followed by "ZIRK" and a separator.
// Throws when the folder cannot be had; the first success is kept for the life of the process.
std::string getCommonAppDataDir();

// "<code> <system message without line ends>", the number alone when the system has no text, empty for 0.
std::string systemErrorText(std::uint32_t code);
// systemErrorText of the calling thread's last Win32 error.
std::string lastErrorText();
std::string hresultText(std::int32_t hr);

// Text of the exception being handled; "no current exception" outside a handler. Never throws.
std::string currentExceptionText();

// Throws "<context or CheckError>: <code text>" unless the code is 0.
void CheckError(EZKL_ErrorCode code, const char* context);
// Logs "<context or WarnError>: <code text>" as a Warning unless the code is 0 or in the ignore list.
void WarnError(EZKL_ErrorCode code, const char* context, const std::int32_t* ignore = nullptr,
               std::size_t ignoreCount = 0);
// Logs the exception being handled, waits 100 ms and ends the process with exit code 123.
[[noreturn]] void FatalError(const std::string& where);

// UTF-8 <-> UTF-16; malformed input throws std::range_error "bad conversion".
std::u16string toUtf16(const std::string& text);
std::u16string toUtf16(const char* text);
std::string toUtf8(const std::u16string& text);

// A new random (version 4) UUID as 36 lower-case characters.
std::string randomUuidString();

std::uint32_t currentProcessId();

// The exception record of the public API, carrying an error code.
namespace ZirkPublic {
struct Exception {
    std::int32_t code;
};
}  // namespace ZirkPublic
