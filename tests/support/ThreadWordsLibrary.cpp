// Loaded by path after start-up by the sanitizer settings' test, so that each thread's block of its
// thread-local words is allocated from the heap on the thread's first call.
extern "C" __attribute__((visibility("default"))) void** zirkTestThreadWords() {
    thread_local void* words[2] = {nullptr, nullptr};
    return words;
}
