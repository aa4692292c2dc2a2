#pragma once
// Internal to the stand-ins: a table of live handles, each handle the address of the object it stands for.
// The kernel handles and the service control handles each have one.

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace win32::detail {

template <class Handle, class Object>
class HandleTable {
public:
    Handle add(std::shared_ptr<Object> object) {
        const Handle handle = object.get();
        std::lock_guard<std::mutex> lock(mutex_);
        objects_.emplace(handle, std::move(object));
        return handle;
    }

    // The object behind a live handle, or null.
    std::shared_ptr<Object> find(Handle handle) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = objects_.find(handle);
        return it == objects_.end() ? nullptr : it->second;
    }

    // Takes a live handle out of the table: its object, or null when the handle is not live. The caller
    // releases the object outside the table's lock.
    std::shared_ptr<Object> remove(Handle handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = objects_.find(handle);
        if (it == objects_.end()) return nullptr;
        auto object = std::move(it->second);
        objects_.erase(it);
        return object;
    }

    // Taken around a fork (platform/Forks.h) by the table's owner.
    std::mutex& mutex() const { return mutex_; }

    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return objects_.size();
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<Handle, std::shared_ptr<Object>> objects_;
};

}  // namespace win32::detail
