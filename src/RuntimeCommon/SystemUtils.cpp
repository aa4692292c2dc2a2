/*
 * Process-level helpers over the Win32 layer. The executable path and the configuration folder are
 * each computed once and published through atomic pointers that are never freed. Error codes,
 * HRESULTs and the exception being handled are turned into text, and text crosses between UTF-8
 * and UTF-16 in two passes: one to measure, one to convert. The error-text helpers turn their own
 * failures into fallback text rather than throw. CheckError, the UTF conversions and
 * getCommonAppDataDir do throw.
 */
#include "RuntimeCommon/SystemUtils.h"

#include "RuntimeCommon/EnumText.h"
#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/PublishedOnce.h"

#include "platform/Forks.h"
#include "platform/Kernel.h"
#include "platform/Shell.h"

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace {

// Capacity of the module-name buffer in WCHARs, terminator included.
constexpr win32::DWORD kMaxPath = 260;
// Kept as the process's path once returned, since getExePath never recomputes a published result.
constexpr const char* kExePathFailure = "exepatherror/exepath";
// The machine's folder separator, used where the system appends folder names.
constexpr char kFolderSeparator = '/';

// Why it failed goes to `failure`, for the caller to log once it no longer holds the lock below: the log
// client asks for the path when it is made.
std::string computeExePath(std::string& failure) {
    try {
        std::array<win32::WCHAR, kMaxPath> buffer{};
        const win32::DWORD n = win32::GetModuleFileNameW(nullptr, buffer.data(), kMaxPath);
        // GetModuleFileNameW returns the full buffer size when it truncates, so n == kMaxPath
        // means a cut path. Both that and 0 count as failure.
        if (n == 0 || n >= kMaxPath) throw std::runtime_error("unable to get path");
        const std::filesystem::path path(toUtf8(std::u16string(buffer.data(), n)));
        // canonical resolves links, "." and "..", and throws if the file cannot be reached; the
        // handler below turns that into the failure text.
        return std::filesystem::canonical(path).string();
    } catch (...) {
        failure = currentExceptionText();
        return kExePathFailure;
    }
}

// The path is worked out once per process, by the first caller while the others wait; a fork takes the
// lock first, so that no child finds it half done.
struct ExePath {
    std::mutex mutex;
    std::atomic<const std::string*> path{nullptr};  // never destroyed: detached threads may ask during exit
};

ExePath& exePath() {
    // Allocated once and never deleted, so it outlives static destruction.
    static auto* state = new ExePath;
    return *state;
}

// Runs during static initialisation, which also creates the ExePath state before main.
const bool exePathTakesPartInForks =
    win32::detail::takePartInForks({win32::detail::ForkOrder::ExecutablePath, &exePath().mutex});

struct CoTaskMemDeleter {
    void operator()(win32::WCHAR* memory) const { win32::CoTaskMemFree(memory); }
};

std::string computeCommonAppDataDir() {
    win32::LPWSTR raw = nullptr;
    const win32::HRESULT hr = win32::SHGetKnownFolderPath(win32::FOLDERID_ProgramData, 0, nullptr, &raw);
    // Taken into the unique_ptr before the result is checked, so CoTaskMemFree releases the buffer
    // on the throwing path too.
    std::unique_ptr<win32::WCHAR, CoTaskMemDeleter> path(raw);
    // makeErrorStream throws, so a failed lookup never reaches the concatenation, whose result has
    // the form "<folder>/ZIRK/".
    if (hr < 0 || !path) makeErrorStream("SHGetKnownFolderPath ") << hr;
    return toUtf8(std::u16string(path.get())) + kFolderSeparator + "ZIRK" + kFolderSeparator;
}

[[noreturn]] void badConversion() { throw std::range_error("bad conversion"); }

}  // namespace

std::string getExePath() {
    ExePath& state = exePath();
    // Fast path: the pointer is stored with release while the lock is held, so this acquire load
    // sees a finished string.
    if (const std::string* path = state.path.load(std::memory_order_acquire)) return *path;
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // Checked again under the lock. A thread that lost the race finds the path set and leaves
        // failure empty, so only the computing caller logs.
        if (state.path.load(std::memory_order_relaxed) == nullptr)
            state.path.store(new std::string(computeExePath(failure)), std::memory_order_release);
    }
    if (!failure.empty()) LogLine(LogSeverity::Error, "Unable to get exe path: ") << failure;
    return *state.path.load(std::memory_order_acquire);
}

std::string getCommonAppDataDir() {
    // A failure leaves it unset, so the next call tries again.
    static std::atomic<const std::string*> folder{nullptr};
    return Util::publishedOnce(folder, [] { return new std::string(computeCommonAppDataDir()); });
}

std::string systemErrorText(std::uint32_t code) {
    // 0 means no error and yields empty text.
    if (code == 0) return {};
    try {
        std::string text = std::to_string(code);
        win32::LPWSTR buffer = nullptr;
        // With ALLOCATE_BUFFER the system allocates the text and writes its address into buffer,
        // hence &buffer cast to the pointer type.
        const win32::DWORD n = win32::FormatMessageW(
            win32::FORMAT_MESSAGE_FROM_SYSTEM | win32::FORMAT_MESSAGE_IGNORE_INSERTS |
                win32::FORMAT_MESSAGE_ALLOCATE_BUFFER,
            nullptr, code, win32::LANG_USER_DEFAULT, reinterpret_cast<win32::LPWSTR>(&buffer), 0, nullptr);
        if (n == 0 || buffer == nullptr) return text;
        std::u16string message;
        // If the copy throws, the buffer is freed before rethrowing; the outer handler then
        // returns the fallback text.
        try {
            message.assign(buffer, n);
        } catch (...) {
            win32::LocalFree(buffer);
            throw;
        }
        // LocalFree returns null on success, so a non-null result is only logged.
        if (win32::LocalFree(buffer) != nullptr) LogLine(LogSeverity::Error, "LocalFree error: ") << lastErrorText();
        text += ' ';
        // System messages end in CR LF. Dropping both keeps "<code> <message>" on one log line.
        for (char c : toUtf8(message))
            if (c != '\r' && c != '\n') text += c;
        return text;
    } catch (...) {
        return "Uknown Error";
    }
}

std::string lastErrorText() { return systemErrorText(win32::GetLastError()); }

std::string hresultText(std::int32_t hr) {
    try {
        if (hr >= 0) return "HResult(Success, " + std::to_string(hr) + ")";
        const auto bits = static_cast<std::uint32_t>(hr);
        // Example: 0x80070005 gives facility 7 and code 5, so the text is "HResult(5 <message>)".
        const std::uint32_t facility = (bits >> 16) & 0x7FF;
        const std::uint32_t code = bits & 0xFFFF;
        if (facility == 7) return "HResult(" + systemErrorText(code) + ")";
        std::string flags;
        // Bits 31 down to 27 as digits. For example, 0x8000FFFF gives "HResult(10000 0 65535)".
        for (std::uint32_t mask : {0x80000000u, 0x40000000u, 0x20000000u, 0x10000000u, 0x08000000u})
            flags += (bits & mask) ? '1' : '0';
        return "HResult(" + flags + " " + std::to_string(facility) + " " + std::to_string(code) + ")";
    } catch (...) {
        return "HRESULT_FAILURE";
    }
}

std::string currentExceptionText() {
    try {
        const std::exception_ptr current = std::current_exception();
        if (!current) return "no current exception";
        try {
            // Rethrown only so the handlers below can sort it by type; the first matching handler
            // wins.
            std::rethrow_exception(current);
        } catch (const ZirkPublic::Exception& e) {
            return toString(static_cast<EZKL_ErrorCode>(e.code));
        } catch (const std::exception& e) {
            return e.what();
        } catch (EZKL_ErrorCode code) {
            return toString(code);
        } catch (int value) {
            return "int exception: " + std::to_string(value);
        } catch (const char* text) {
            return std::string("char* exception: ") + (text != nullptr ? text : "");
        } catch (const std::string& text) {
            return "string exception: " + text;
        } catch (const void*) {
            return "unknown pointer exception";
        } catch (...) {
            return "uknown exception";
        }
    } catch (...) {
        // Reached only if building the text throws, for example on allocation failure.
        return {};
    }
}

void CheckError(EZKL_ErrorCode code, const char* context) {
    if (code == EZKL_ErrorCode::None) return;
    makeErrorStream(context != nullptr ? context : "CheckError") << ": " << toString(code);
}

void WarnError(EZKL_ErrorCode code, const char* context, const std::int32_t* ignore, std::size_t ignoreCount) {
    if (code == EZKL_ErrorCode::None) return;
    // Codes are compared as int32 values. A null list or a zero count ignores nothing.
    if (ignore != nullptr)
        for (std::size_t i = 0; i < ignoreCount; ++i)
            if (ignore[i] == static_cast<std::int32_t>(code)) return;
    LogLine(LogSeverity::Warning, context != nullptr ? context : "WarnError") << ": " << toString(code);
}

void FatalError(const std::string& where) {
    const std::string text = currentExceptionText();
    if (!where.empty())
        LogLine(LogSeverity::Error, "Fatal error in ") << where << ": " << text;
    else
        LogLine(LogSeverity::Error, "Fatal error: ") << text;
    // std::exit runs atexit handlers and static destructors but does not unwind this thread's
    // stack.
    std::this_thread::sleep_until(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
    std::exit(123);
}

std::u16string toUtf16(const std::string& text) {
    // Needed because a zero length makes the measuring call return 0, which would be taken as
    // failure.
    if (text.empty()) return {};
    // The Win32 length parameters are int, so longer text is refused rather than cut.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) badConversion();
    const int length = static_cast<int>(text.size());
    // Measuring pass. For example, "é" is 2 UTF-8 bytes and needs 1 UTF-16 unit.
    const int needed =
        win32::MultiByteToWideChar(win32::CP_UTF8, win32::MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    // MB_ERR_INVALID_CHARS makes malformed UTF-8 return 0 here instead of a replacement character.
    if (needed <= 0) badConversion();
    std::u16string result(static_cast<std::size_t>(needed), u'\0');
    // Filling pass; any count other than the measured one is treated as failure.
    if (win32::MultiByteToWideChar(win32::CP_UTF8, win32::MB_ERR_INVALID_CHARS, text.data(), length,
                                   result.data(), needed) != needed)
        badConversion();
    return result;
}

// A null pointer gives empty text rather than throwing.
std::u16string toUtf16(const char* text) { return text == nullptr ? std::u16string() : toUtf16(std::string(text)); }

std::string toUtf8(const std::u16string& text) {
    if (text.empty()) return {};
    if (text.size() > static_cast<std::size_t>(INT_MAX)) badConversion();
    const int length = static_cast<int>(text.size());
    // WC_ERR_INVALID_CHARS makes an unpaired surrogate fail instead of being replaced.
    const int needed = win32::WideCharToMultiByte(win32::CP_UTF8, win32::WC_ERR_INVALID_CHARS, text.data(), length,
                                                  nullptr, 0, nullptr, nullptr);
    if (needed <= 0) badConversion();
    std::string result(static_cast<std::size_t>(needed), '\0');
    if (win32::WideCharToMultiByte(win32::CP_UTF8, win32::WC_ERR_INVALID_CHARS, text.data(), length, result.data(),
                                   needed, nullptr, nullptr) != needed)
        badConversion();
    return result;
}

std::string randomUuidString() {
    std::random_device source;  // the system's cryptographic random source
    std::array<unsigned char, 16> bytes{};
    // Four 32-bit draws fill the 16 bytes.
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const std::uint32_t draw = source();
        // The low byte of each draw goes first.
        for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(draw >> (8 * k));
    }
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    // After these two masks, character 14 is always '4' and character 19 is one of 8, 9, a or b.
    std::string text;
    text.reserve(36);
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits, 36 characters
        // in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

std::uint32_t currentProcessId() { return win32::GetCurrentProcessId(); }
