#pragma once
// The service control manager, over systemd's manager on the system D-Bus (sd-bus). A service name is the
// name of its ".service" unit; names a unit cannot carry are refused before any bus traffic. Nothing here
// runs a shell or a command. See docs/platform.md.

#include "platform/Win32Types.h"

#include <cstddef>
#include <string>

namespace win32 {

// Opaque; service-manager handles live in a table of their own, apart from kernel handles.
struct ServiceControlObject;
using SC_HANDLE = ServiceControlObject*;

constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;

constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;

// Only the local machine (null or empty) and the active database (null or "ServicesActive"). Connects to
// the bus and checks that the manager answers; when it cannot be reached: RPC_S_SERVER_UNAVAILABLE.
SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess);

// Null with ERROR_SERVICE_DOES_NOT_EXIST when no unit "<name>.service" exists, with ERROR_INVALID_NAME for
// a name a unit cannot carry. The handle stays usable after the manager handle is closed.
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess);

// Starts the unit (job mode "replace") and returns once the start job is queued. A unit that is active or
// reloading fails with ERROR_SERVICE_ALREADY_RUNNING. Start arguments are not supported (argc must be 0).
BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);

BOOL CloseServiceHandle(SC_HANDLE handle);

namespace testing {

// Makes later OpenSCManagerW calls connect to this D-Bus address (for example "unix:path=/tmp/x/bus")
// instead of the system bus; an empty address restores the system bus. Handles already open keep their bus.
void setServiceBusAddress(const std::string& address);

// Service-manager handles (managers and services) made and not yet closed.
std::size_t openServiceHandleCount();

}  // namespace testing

}  // namespace win32
