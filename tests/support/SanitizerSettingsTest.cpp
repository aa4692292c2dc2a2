// AddressSanitizer's leak check at exit under the sanitizer settings every test program carries
// (SanitizerSettings.cpp), in forked children that end normally: it survives thread-local storage where the
// GL tests' driver puts it on some runs, and still finds a real leak.

#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zirktest::ChildChannel;
using zirktest::runInChild;

using ThreadWords = void** (*)();

// The library's words of the calling thread; a thread's first call allocates them.
ThreadWords loadThreadWords() {
    void* library = dlopen(ZIRK_THREAD_WORDS_LIBRARY, RTLD_NOW);
    if (!library) throw std::runtime_error(dlerror());
    auto words = reinterpret_cast<ThreadWords>(dlsym(library, "zirkTestThreadWords"));
    if (!words) throw std::runtime_error("zirkTestThreadWords not found");
    return words;
}

std::uintptr_t pageOffset(const void* address) { return reinterpret_cast<std::uintptr_t>(address) % 4096; }

// This thread's words, 16 bytes into a page: in the first chunk of a page, after the sanitizer's chunk
// header. Chunks of one size come in address order, so the words take the chunk after the last one taken
// here of their size.
void** threadWordsAtAPageStart(ThreadWords threadWords) {
    constexpr std::uintptr_t kChunk = 32;  // the header and the two words
    std::vector<void*> taken;
    taken.reserve(4096 / kChunk + 1);  // the vector's block is of another size
    while (taken.size() <= 4096 / kChunk && (taken.empty() || (pageOffset(taken.back()) + kChunk) % 4096 != 16))
        taken.push_back(std::malloc(2 * sizeof(void*)));
    void** words = threadWords();
    for (void* chunk : taken) std::free(chunk);
    return words;
}

// A block nothing holds once this returns.
[[gnu::noinline]] void leak(std::size_t bytes) {
    void* volatile lost = std::malloc(bytes);
    static_cast<void>(lost);
}

// The leak checker of this toolchain reads a thread-local block that begins 16 bytes into a page as an old C
// library laid it out, with its bounds in the 16 bytes before it: here the allocator's chunk header, so it
// scanned from a small address and died at exit ("Tracer caught signal 11", the shader compiler's words of
// the GL tests on some runs).
TEST(LeakCheckAtExit, SurvivesThreadWordsAtAPageStart) {
    const auto result = runInChild([](const ChildChannel& parent) {
        parent.sendText(std::to_string(pageOffset(threadWordsAtAPageStart(loadThreadWords()))));
    });
    ASSERT_EQ(result.reports, std::vector<std::string>{"16"}) << "words not placed; " << result.describe();
    EXPECT_TRUE(result.exited && result.exitCode == 0 && result.err.empty()) << result.describe();
}

// The check still runs in full: a block nothing holds is a leak, and what only a thread's words hold is not.
TEST(LeakCheckAtExit, FindsWhatNothingHoldsButNotWhatThreadWordsHold) {
    const auto result = runInChild([](const ChildChannel&) {
        loadThreadWords()()[0] = std::malloc(1234);
        leak(4321);
    });
    EXPECT_NE(result.err.find("SUMMARY: AddressSanitizer: 4321 byte(s) leaked in 1 allocation(s)."), std::string::npos)
        << result.describe();
}

}  // namespace
