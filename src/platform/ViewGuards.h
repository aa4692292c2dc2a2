#pragma once
// Internal to the stand-ins: the guards of the views of MapViewOfFile (platform/GuardedCopy.h).

#include "platform/GuardedCopy.h"

#include <cstddef>

namespace win32::detail {

// Views that can be guarded at once; MapViewOfFile refuses more.
constexpr std::size_t kMaxGuardedViews = 1024;

// Guards a view just mapped (`protection` as given to mmap); the first call installs the SIGBUS handler.
// Null when every guard is taken or the handler cannot be installed: the caller unmaps the view.
ViewGuard* guardView(void* base, std::size_t length, int protection);

// Unmaps a guarded view and frees its guard. A handler repairing the view at that moment finishes first.
void unmapGuardedView(ViewGuard& guard);

}  // namespace win32::detail
