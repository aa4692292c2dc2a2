#pragma once
// Copies out of and into views of MapViewOfFile that survive a peer that cuts the object short.
//
// On Windows a paging-file section never shrinks under its views. On Linux any holder can ftruncate the
// shared-memory object, and touching a page of a view that now lies past the end raises SIGBUS. Every view
// is therefore guarded: the library's SIGBUS handler (installed with the first view) maps zero pages over
// the lost part of the view, so the interrupted access completes, and marks the view damaged. The copies
// below report that mark. docs/platform.md ("Guarded copies") gives the rules, including how the handler
// chains to one the application installed.

#include <cstddef>

namespace win32 {

// The guard of one live view; it lives exactly as long as the view.
struct ViewGuard;

// The guard of the view that starts at `viewStart` (as MapViewOfFile returned it); null when no live view
// starts there.
const ViewGuard* guardOfView(const void* viewStart);

// Copies `bytes` bytes from `source`, inside the view, to `destination`. True when the view was intact at
// the end of the copy. False when the object behind the view was cut short under it at any time before
// the end of the copy: the view stays damaged until it is unmapped, its pages past the cut read as zeros,
// so the copy holds zeros where the object's bytes were lost. Also false, copying nothing, when the range
// is not inside the view.
bool copyFromView(const ViewGuard& view, void* destination, const void* source, std::size_t bytes);

// Copies `bytes` bytes from `source` to `destination`, inside a view mapped with FILE_MAP_WRITE. True when
// the view was intact at the end of the copy. False when the object was cut short under the view (what was
// written past the cut is lost), and, copying nothing, when the range is not inside the view or the view
// is read-only.
bool copyToView(const ViewGuard& view, void* destination, const void* source, std::size_t bytes);

// For code that reads or writes a view in place (the handler repairs its faults as it does a copy's): true
// when the object was not cut short under the view before this call. Ordered after the caller's earlier
// accesses of the view.
bool viewIntact(const ViewGuard& view);

}  // namespace win32
