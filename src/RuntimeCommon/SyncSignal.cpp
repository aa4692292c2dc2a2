#include "RuntimeCommon/SyncSignal.h"

#include "RuntimeCommon/Config.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/SystemUtils.h"
#include "platform/Events.h"
#include "platform/Kernel.h"

#include <stdexcept>
#include <utility>

const std::string kFrameSyncSuffix = "_frameSync";

namespace {

// Raised while a wait runs, lowered by every way out of it.
class WaitingFlag {
public:
    explicit WaitingFlag(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
    ~WaitingFlag() { flag_.store(false); }
    WaitingFlag(const WaitingFlag&) = delete;
    WaitingFlag& operator=(const WaitingFlag&) = delete;

private:
    std::atomic<bool>& flag_;
};

// The name as the stand-ins take it, ended by its first NUL. A name with a NUL inside would reach them cut
// short and name another event, so it is refused as they refuse any invalid name: null, ERROR_INVALID_NAME.
template <class OpenCall>
win32::HANDLE openByWideName(const std::string& name, OpenCall open) {
    const std::u16string wideName = toUtf16(name);
    if (wideName.find(u'\0') == std::u16string::npos) return open(wideName.c_str());
    win32::SetLastError(win32::ERROR_INVALID_NAME);
    return nullptr;
}

// A name for an error text: an embedded NUL would end the exception's what() at that point.
std::string printableName(const std::string& name) {
    std::string text;
    for (char c : name) {
        if (c == '\0')
            text += "\\0";
        else
            text += c;
    }
    return text;
}

}  // namespace

SyncSignal::SyncSignal() : name_("INVALID") {}

SyncSignal::SyncSignal(std::string name, win32::HANDLE event) : name_(std::move(name)), event_(event) {}

SyncSignal::SyncSignal(SyncSignal&& other) : SyncSignal() { *this = std::move(other); }

SyncSignal& SyncSignal::operator=(SyncSignal&& other) {
    if (this == &other) return *this;
    name_ = other.name_;
    std::swap(event_, other.event_);
    other.name_ += "_MOVED";
    return *this;
}

SyncSignal::~SyncSignal() {
    if (event_ == nullptr || win32::CloseHandle(event_)) return;
    try {
        LogLine(LogSeverity::Error, "unable to destroy sync handle ") << name_ << ": " << lastErrorText();
    } catch (...) {
        // Out of memory while building the line: a destructor has nowhere else to report it.
    }
}

SyncSignal SyncSignal::Create(const std::string& name) {
    try {
        const std::string baseName = name.empty() ? "ZIRK-" + randomUuidString() : name;
        // A present but null DACL: processes of every user may open the event with every right.
        win32::SECURITY_DESCRIPTOR descriptor{};
        if (!win32::InitializeSecurityDescriptor(&descriptor, win32::SECURITY_DESCRIPTOR_REVISION) ||
            !win32::SetSecurityDescriptorDacl(&descriptor, 1, nullptr, 0))
            throw std::runtime_error("SetSecurityDescriptorDacl: " + lastErrorText());
        win32::SECURITY_ATTRIBUTES attributes{sizeof(win32::SECURITY_ATTRIBUTES), &descriptor, 0};
        std::string fullName = "Global\\" + baseName;
        // An existing event of that name is opened instead, which is just as good here.
        const win32::HANDLE event = openByWideName(
            fullName, [&](const char16_t* wideName) { return win32::CreateEventW(&attributes, 0, 0, wideName); });
        if (event == nullptr) throw std::runtime_error("Create failed: " + lastErrorText());
        SyncSignal created(std::move(fullName), event);
        LogLine(LogSeverity::Debug, "Created sync signal ") << created.name_;
        return created;
    } catch (...) {
        throw std::runtime_error("Error creating sync signal " + printableName(name) + ": " + currentExceptionText());
    }
}

SyncSignal SyncSignal::Open(const std::string& name) {
    try {
        const win32::HANDLE event = openByWideName(
            name, [](const char16_t* wideName) { return win32::OpenEventW(win32::EVENT_ALL_ACCESS, 0, wideName); });
        if (event == nullptr) throw std::runtime_error("unable to open: " + lastErrorText());
        SyncSignal opened(name, event);
        LogLine(LogSeverity::Debug, "Opened sync signal ") << name;
        return opened;
    } catch (...) {
        throw std::runtime_error("Error opening sync signal " + printableName(name) + ": " + currentExceptionText());
    }
}

void SyncSignal::Signal() {
    try {
        if (event_ == nullptr) throw std::runtime_error("Invalid handle");
        if (!win32::SetEvent(event_)) throw std::runtime_error("SetEvent: " + lastErrorText());
        // Pulse: a waiter already blocked keeps its release; a signal nobody waited for is dropped.
        if (getConfigBool("SYNC_SIGNAL_IS_PULSE") && !win32::ResetEvent(event_))
            throw std::runtime_error("ResetEvent: " + lastErrorText());
    } catch (...) {
        throw std::runtime_error("Sync signal " + name_ + " failed to signal: " + currentExceptionText());
    }
}

SyncWaitResult SyncSignal::Wait(std::uint64_t milliseconds) {
    try {
        if (event_ == nullptr) throw std::runtime_error("Invalid handle");
        // A signal given before this wait began is consumed and reported, not counted; a failed poll
        // is left to the wait below.
        if (win32::WaitForSingleObject(event_, 0) == win32::WAIT_OBJECT_0)
            LogLine(LogSeverity::Warning, "Sync signal ") << name_ << " missed one or more syncs.";
        waitsBegun_.fetch_add(1);
        WaitingFlag waiting(waiting_);
        const win32::DWORD result = win32::WaitForSingleObject(event_, static_cast<win32::DWORD>(milliseconds));
        switch (result) {
        case win32::WAIT_OBJECT_0: return SyncWaitResult::Signalled;
        case win32::WAIT_TIMEOUT: return SyncWaitResult::TimedOut;
        case win32::WAIT_FAILED: throw std::runtime_error("WaitForSingleObject failed: " + lastErrorText());
        default: throw std::runtime_error("WaitForSingleObject " + std::to_string(result));
        }
    } catch (...) {
        throw std::runtime_error("Sync signal " + name_ + " failed to wait: " + currentExceptionText());
    }
}
