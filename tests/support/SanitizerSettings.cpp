// libzmq (and libpgm, which it loads) is not built with the thread sanitizer: the hand-offs between a
// socket's user and the library's I/O thread (lock-free pipes signalled through an eventfd) are invisible to it, so the library's own
// accesses look like races. Mesa's llvmpipe driver (swrast_dri.so) is not built with it either: a fence its
// rasteriser threads signal and the calling thread then destroys is reported as a race inside the driver
// (seen when the OpenGL interop uploads into a texture just drawn into). Linked into every test program;
// the sanitizer reads these suppressions at start-up, and other builds never call the function.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libzmq.so.5\n"
           "called_from_lib:libzmq.so.5\n"
           "called_from_lib:libpgm-5.3.so.0\n"
           "race:swrast_dri.so\n";
}

// The test trace library keeps its record of calls in an object it never destroys, since it expects never
// to be unloaded; the module tests load it, call it and unload it again, which leaves that object behind.
extern "C" const char* __lsan_default_suppressions() { return "leak:ModulesTest.cpp\n"; }
