#pragma once
// Auto-reset events shared between processes, and the security-descriptor calls made when creating them.
// A named event is a 64-byte POSIX shared-memory object whose layout and protocol are documented in
// docs/platform.md ("Named events"), so that a peer in any language can create, open, set and wait on it.

#include "platform/Win32Types.h"

namespace win32 {

constexpr DWORD SYNCHRONIZE = 0x00100000u;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002u;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003u;

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
// WAIT_TIMEOUT (258) is with the error numbers in Win32Types.h.
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
constexpr WORD SE_DACL_PRESENT = 0x0004;
constexpr WORD SE_DACL_DEFAULTED = 0x0008;

// Opaque: only the null DACL ("everyone, every right") is supported.
struct ACL;
using PACL = ACL*;

// The absolute form of a security descriptor. Kept only so that callers can build one; events record
// nothing of it (they are created for the owner only, see docs/platform.md).
struct SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    WORD Control;
    void* Owner;
    void* Group;
    PACL Sacl;
    PACL Dacl;
};
using PSECURITY_DESCRIPTOR = void*;

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void* lpSecurityDescriptor;
    BOOL bInheritHandle;
};

// Revision SECURITY_DESCRIPTOR_REVISION only (ERROR_UNKNOWN_REVISION otherwise).
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
// The descriptor must be initialised (ERROR_INVALID_SECURITY_DESCR); a present DACL must be null
// (ERROR_INVALID_PARAMETER).
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl, BOOL daclDefaulted);

// Creates an auto-reset event, or opens the existing event of that name (the last error is then
// ERROR_ALREADY_EXISTS, else 0; initialState only applies to a new event). A null name makes a private
// event of this process. Manual-reset events are refused with ERROR_INVALID_PARAMETER. Null on failure.
HANDLE CreateEventW(SECURITY_ATTRIBUTES* attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
// ERROR_FILE_NOT_FOUND when no process holds an event of that name. Null on failure.
HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);

BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// WAIT_OBJECT_0 when the event was set (an auto-reset event is then clear again), WAIT_TIMEOUT after
// `milliseconds` (INFINITE never times out; 0 only polls), WAIT_FAILED with the last error set.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

}  // namespace win32
