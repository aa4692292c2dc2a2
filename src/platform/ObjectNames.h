#pragma once
// How the name of a Windows named object (event, file mapping) becomes the name of a POSIX shared-memory
// object. Internal; the rule is documented in docs/platform.md for peers written in other languages.

#include "platform/Win32Types.h"

#include <string>

namespace win32::detail {

enum class ObjectKind { Event, FileMapping };

// "Global\name" -> "/zirk.<kind>.g.name"; "Local\name" and "name" -> "/zirk.<kind>.l.name", with kind
// "evt" or "map". The name after the namespace must be 1 to 200 bytes of UTF-8 without "/" or "\";
// anything else fails with ERROR_INVALID_NAME (or ERROR_FILENAME_EXCED_RANGE when too long).
bool posixObjectName(ObjectKind kind, const std::string& windowsName, std::string& posixName, DWORD& error);

}  // namespace win32::detail
