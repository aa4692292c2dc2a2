#pragma once
// How many times a test repeats a step that a sanitizer makes many times dearer (a fork, a kill, a child's
// start: ThreadSanitizer a hundredfold, AddressSanitizer less), so that its run stays bounded by its work on a
// loaded machine. Fewer repetitions still run every path under the sanitizer's checks; the plain build makes
// the most.

namespace zirktest {

constexpr int repetitions([[maybe_unused]] int plain, [[maybe_unused]] int underAddressSanitizer,
                          [[maybe_unused]] int underThreadSanitizer) {
#if defined(__SANITIZE_THREAD__)
    return underThreadSanitizer;
#elif defined(__SANITIZE_ADDRESS__)
    return underAddressSanitizer;
#else
    return plain;
#endif
}

}  // namespace zirktest
