#pragma once
// Starts the runtime's service through the service control manager, best effort: every outcome is logged,
// nothing reaches the caller of launchService.

#include "platform/ServiceManager.h"

#include <string>
#include <utility>

// One service handle, closed when the wrapper goes (a failing close is logged and ignored).
struct WindowsService {
    explicit WindowsService(std::string serviceName, win32::SC_HANDLE serviceHandle = nullptr)
        : name(std::move(serviceName)), handle(serviceHandle) {}
    WindowsService(const WindowsService&) = delete;
    WindowsService& operator=(const WindowsService&) = delete;
    ~WindowsService();

    std::string name;  // UTF-8
    win32::SC_HANDLE handle;
};

// Opens the service with the rights to query, start and stop it. Null when no service has that name; throws on
// any other failure.
win32::SC_HANDLE openService(const std::string& name);

// Opens the service if it has no handle yet and starts it. A missing service is logged as a Warning, a service
// already running is left alone; every other failure throws "Unable to start service <name>: ...".
void startService(WindowsService& service);

// Starts the named service and logs the outcome. Never throws.
void launchService(const std::string& name);
