#pragma once
// File mappings backed by the paging file: named shared memory between processes, as POSIX shared-memory
// objects. docs/platform.md ("File mappings") gives the naming and lifetime rules a peer must follow.

#include "platform/Win32Types.h"

#include <cstddef>

namespace win32 {

constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;

constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

// Views start at multiples of this.
constexpr DWORD ALLOCATION_GRANULARITY = 65536;

// Each call that takes a hold of an object (the three below) waits for another process's exclusive lock on
// it for at most 2 s, and then fails with ERROR_LOCK_VIOLATION, so a hung peer never hangs the caller.

// `file` must be INVALID_HANDLE_VALUE (the paging-file kind). `name` may be null (or empty) for a mapping
// no one else can open. An existing mapping of that name is opened instead, keeping its size, and the
// last error is ERROR_ALREADY_EXISTS; a new one leaves the last error 0. Security attributes are ignored.
HANDLE CreateFileMappingA(HANDLE file, void* securityAttributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, const char* name);

// Null with ERROR_FILE_NOT_FOUND when no mapping has that name. Handle inheritance is ignored.
HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL inheritHandle, const char* name);

// `bytesToMap` 0 maps to the end of the object. The offset must be a multiple of ALLOCATION_GRANULARITY
// (ERROR_MAPPED_ALIGNMENT); a view reaching past the end of the object fails with ERROR_ACCESS_DENIED.
// A view keeps the object alive after its handle is closed. Every view is guarded against a holder that
// cuts the object short (platform/GuardedCopy.h); more than 1024 live views fail with ERROR_NOT_ENOUGH_MEMORY.
void* MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                    std::size_t bytesToMap);

// `address` must be the start of a live view, else ERROR_INVALID_ADDRESS.
BOOL UnmapViewOfFile(const void* address);

namespace testing {

// Views mapped by MapViewOfFile and not yet unmapped.
std::size_t mappedViewCount();

}  // namespace testing

}  // namespace win32
