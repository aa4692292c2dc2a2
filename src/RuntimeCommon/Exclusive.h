#pragma once
// Util::Exclusive: a value behind its own mutex, reachable only through an Access that holds the lock.
//
//   Util::Exclusive<std::set<int>> ids;
//   { auto access = ids.lock(); access->insert(5); }   // the mutex is released at the end of the block

#include "RuntimeCommon/TypeName.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace Util {

class ExclusiveDataAccessWithoutLock : public std::runtime_error {
public:
    explicit ExclusiveDataAccessWithoutLock(const std::string& typeName)
        : std::runtime_error("Exclusive<" + typeName + "> accessed while unlocked") {}
};

template <class T>
class Exclusive {
public:
    class Access {
    public:
        Access(Access&&) noexcept = default;
        Access& operator=(Access&&) noexcept = default;

        T* operator->() const { return &get(); }
        T& operator*() const { return get(); }
        T& get() const {
            checkLocked();
            return *value_;
        }

        void checkLocked() const {
            if (!lock_.owns_lock()) throw ExclusiveDataAccessWithoutLock(typeName<T>());
        }
        bool ownsLock() const { return lock_.owns_lock(); }
        // Releases the lock before the Access goes out of scope; the value is unreachable afterwards.
        void unlock() { lock_.unlock(); }

    private:
        friend class Exclusive;
        Access(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}

        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    template <class... Args>
    explicit Exclusive(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

    Access lock() { return Access(mutex_, value_); }

private:
    std::mutex mutex_;
    T value_;
};

}  // namespace Util
