#pragma once
// What a process that ends lets go of. Windows closes every handle of a process that ends; here a process
// that ends normally lets go of its named events and file mappings by itself (docs/platform.md, "A process
// that exits"). A runtime that finalises and then ends the process in a way that skips the normal end (an
// interpreter that kills itself with the signal that stopped it) calls this at the end of its finalisation.

namespace win32 {

// Lets go of every named event and file mapping the process holds, by the last-holder rule: a name goes when
// no other process holds its object. Nothing is unmapped or closed, since threads that still run may use
// the views; the process is simply no holder any more, and a handle closed after this only closes. Holds
// taken after this call are let go of at the process's normal end.
void letGoOfNamedObjectsAtProcessEnd();

}  // namespace win32
