// libzmq (and libpgm, which it loads) is not built with the thread sanitizer: the hand-offs between a
// socket's user and the library's I/O thread (lock-free pipes signalled through an eventfd) are invisible to it, so the library's own
// accesses look like races. Mesa's llvmpipe driver (swrast_dri.so) is not built with it either: a fence its
// rasteriser threads signal and the calling thread then destroys is reported as a race inside the driver
// (seen when the OpenGL interop uploads into a texture just drawn into); for the same reason, on a loaded
// machine, a fence's mutex that a rasteriser thread still holds as far as the sanitizer can tell is reported
// as destroyed while locked when the driver frees a finished fence. Linked into every test program; the
// sanitizer reads these suppressions at start-up, and other builds never call the function.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libzmq.so.5\n"
           "called_from_lib:libzmq.so.5\n"
           "called_from_lib:libpgm-5.3.so.0\n"
           "race:swrast_dri.so\n"
           "mutex:swrast_dri.so\n";
}

// The test trace library keeps its record of calls in an object it never destroys, since it expects never
// to be unloaded; the module tests load it, call it and unload it again, which leaves that object behind.
extern "C" const char* __lsan_default_suppressions() { return "leak:ModulesTest.cpp\n"; }

// GCC 12's leak checker learns the bounds of a thread's heap-allocated thread-local block (a library loaded
// after start-up gets one on first use) from the C library's allocation call it intercepts, or else by a guess
// made for an old C library: a block beginning 16 bytes into a page has its start and size in the 16 bytes
// before it. Here those are the allocator's chunk header, so the scan at exit reads from a small address and
// dies ("Tracer caught signal 11"). Mesa's shader compiler has such a block on the thread that compiles, and
// the heap puts it there on some runs (it depends on what was allocated before: the rasteriser's thread
// count, the length of the program's path). The guess is the only range the checker ever records from this C
// library, and the blocks stay scanned without it: the dynamic linker allocates them, and the checker treats
// what the linker allocated as roots (use_ld_allocations). ASAN_OPTIONS may still set it otherwise.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
