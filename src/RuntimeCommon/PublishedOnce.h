#pragma once
// A process-wide value made on first use without a lock, for values that are cheap to make twice: racing
// threads each make one, the first to publish it wins and the others drop theirs. Unlike a function-local
// static, whose initialisation holds a guard, it can never be found half made by a child of fork (the thread
// making it is not there to finish) and never waits for another thread. The published value is never freed.
//
//   std::atomic<const std::string*> slot{nullptr};
//   const std::string& path = publishedOnce(slot, [] { return new std::string(computePath()); });

#include <atomic>
#include <memory>

namespace Util {

// `make` returns a new T (owned from then on); an exception from it leaves the slot empty, so that the next
// call tries again.
template <class T, class Make>
T& publishedOnce(std::atomic<T*>& slot, Make&& make) {
    T* current = slot.load(std::memory_order_acquire);
    if (current != nullptr) return *current;
    std::unique_ptr<T> made(make());
    if (slot.compare_exchange_strong(current, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
        return *made.release();
    return *current;
}

}  // namespace Util
