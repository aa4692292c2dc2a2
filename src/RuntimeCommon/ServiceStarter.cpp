/*
 * Opens a Windows service through the service control manager and starts it. openService opens the
 * manager only for the lookup, and ManagerHandle closes it on every exit. startService keeps the
 * handle it gets in the WindowsService. launchService wraps one start in a short-lived
 * WindowsService, so any failure ends as a log line.
 */
#include "RuntimeCommon/ServiceStarter.h"

#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/SystemUtils.h"

#include "platform/Kernel.h"

#include <memory>
#include <utility>

namespace {

// A null handle is skipped, and a failing close is logged rather than thrown, since both
// destructors call this.
void closeServiceHandle(win32::SC_HANDLE handle) {
    if (handle != nullptr && !win32::CloseServiceHandle(handle))
        LogLine(LogSeverity::Error, "Error closing service handle: ") << lastErrorText();
}

// The manager handle of one openService call.
class ManagerHandle {
public:
    explicit ManagerHandle(win32::SC_HANDLE handle) : handle_(handle) {}
    ManagerHandle(const ManagerHandle&) = delete;
    ManagerHandle& operator=(const ManagerHandle&) = delete;
    ~ManagerHandle() { closeServiceHandle(handle_); }

    win32::SC_HANDLE get() const { return handle_; }

private:
    win32::SC_HANDLE handle_;
};

}  // namespace

WindowsService::~WindowsService() { closeServiceHandle(handle); }

win32::SC_HANDLE openService(const std::string& name) {
    using namespace win32;
    const ManagerHandle manager(OpenSCManagerW(
        nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS));
    if (manager.get() == nullptr) makeErrorStream("Error opening service manager: ") << lastErrorText();

    const SC_HANDLE service = OpenServiceW(manager.get(), toUtf16(name).c_str(),
                                           SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP);
    if (service == nullptr) {
        // Read at once, before the checks and logging that follow can change the thread's last
        // error.
        const DWORD error = GetLastError();
        // A missing service returns null instead, and startService logs that as a Warning.
        if (error != ERROR_SERVICE_DOES_NOT_EXIST) makeErrorStream("Error opening service: ") << systemErrorText(error);
    }
    return service;
}

void startService(WindowsService& service) {
    using namespace win32;
    try {
        // A null result stays null, so the next call on the same wrapper looks the service up
        // again.
        if (service.handle == nullptr) service.handle = openService(service.name);
        if (service.handle == nullptr) {
            LogLine(LogSeverity::Warning, "Unable to start nonexistant service: ") << service.name;
            return;
        }
        if (StartServiceW(service.handle, 0, nullptr)) {
            LogLine(LogSeverity::Debug, "Started service: ") << service.name;
            return;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_SERVICE_ALREADY_RUNNING) return;
        makeErrorStream("Error starting service: ") << systemErrorText(error);
    } catch (...) {
        // This also catches the failures raised above and inside openService, so each one leaves
        // with this prefix in front of its own message.
        makeErrorStream("Unable to start service ") << service.name << ": " << currentExceptionText();
    }
}

void launchService(const std::string& name) {
    try {
        auto service = std::make_unique<WindowsService>(name);
        startService(*service);
    } catch (...) {
        LogLine(LogSeverity::Error, "Unable to launch service ") << name << ": " << currentExceptionText();
    }
}
