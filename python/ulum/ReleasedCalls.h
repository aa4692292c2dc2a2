// Calls into the C interface that can wait (a service exchange, an event, a sleep) run without the
// interpreter lock, so that other Python threads go on meanwhile. While the lock is released no Python
// object may be read or written: another thread may change any of them. So such a call works on copies:
//
//   Staged<Zirk_Matrix44> left(outLeft.val);                // with the lock: copies of the records
//   Staged<Zirk_Matrix44> right(outRight.val, left);
//   return released(&zirk_Headset_getProjectionMatricesLH, headset.val, zNear, zFar, left, right);
//
// released() copies every plain argument (a handle value, a number, a text pointer whose bytes the
// argument caster owns for the call) before it lets go of the lock, hands each Staged record's copy to C,
// and, with the lock again, writes back each record the call changed (see Staged::writeBack). A call
// whose results need more than that (ResearchHeadset_getImage) uses callReleased and Staged itself.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Enum.h"
#include "KeepAlive.h"
#include "api/ZirkTypes.h"

namespace ZirkPython {

namespace released_detail {

// Whether this thread let go of the interpreter lock for a call and has not had it back yet. It stays true in
// a thread that the interpreter ends while it waits for the lock: Python 3.8 and later end a thread that asks
// for the lock during finalisation with pthread_exit, and the unwind then passes the frames of the call (the
// binding library's function dispatcher lets it pass, in every build) without the lock.
inline bool& withoutLock() {
    static thread_local bool value = false;
    return value;
}

// Takes the lock back, in a frame of its own rather than a destructor: the interpreter may end the thread in
// here, and the unwind of pthread_exit cannot leave a destructor (which must not throw) without ending the
// process.
inline void takeLockBack(PyThreadState* state) {
    PyEval_RestoreThread(state);
    withoutLock() = false;
}

}  // namespace released_detail

// Runs `call` with the interpreter lock released and returns its result. `call` must touch no Python
// object and must not take the lock back; an exception leaves it with the lock taken again. When the
// interpreter ends the thread instead of giving the lock back, nothing after the call runs, and what the
// frames being unwound hold of Python (CallReferences) is left as it is.
template <typename Call>
auto callReleased(Call&& call) -> decltype(call()) {
    released_detail::withoutLock() = true;
    PyThreadState* const state = PyEval_SaveThread();
    decltype(call()) result{};
    try {
        result = call();
    } catch (...) {  // passed on, with the lock
        released_detail::takeLockBack(state);
        throw;
    }
    released_detail::takeLockBack(state);
    return result;
}

// Strong references that a call without the interpreter lock holds: the objects its copies point into.
// Dropped with the lock, after the call; but left, never dropped, when the frame is unwound because the
// interpreter ended the thread during the call (callReleased): no reference count may change without the
// lock, and the interpreter is finalising anyway.
class CallReferences {
public:
    CallReferences() = default;
    explicit CallReferences(std::vector<pybind11::object> objects) { add(std::move(objects)); }
    CallReferences(const CallReferences&) = delete;
    CallReferences& operator=(const CallReferences&) = delete;

    ~CallReferences() {
        if (released_detail::withoutLock()) return;
        for (PyObject* object : objects_) Py_DECREF(object);
    }

    void add(std::vector<pybind11::object> objects) {
        objects_.reserve(objects_.size() + objects.size());
        for (auto& object : objects) objects_.push_back(object.release().ptr());
    }

private:
    std::vector<PyObject*> objects_;
};

// A copy of a Python object's record for a call without the interpreter lock. Made and written back with
// the lock held. The copy starts as the record's current value (what C reads of an in/out record), and the
// objects the record's pointer fields keep alive are held too, so that what the copy's pointers name lives
// through the call even if another thread lets go of it meanwhile.
template <typename Record>
class Staged {
    static_assert(std::is_trivially_copyable<Record>::value, "a staged record is copied byte for byte");

public:
    explicit Staged(Record& target)
        : target_(&target), local_(target), before_(target), sources_(KeptSources::sourcesIn(&target, sizeof(Record))) {}

    // `target` staged beside `first`, of the same call. Two records of one type either are one record or do
    // not overlap; for one record the call gets one copy twice, and so answers as it would for the record
    // itself (the C interface refuses overlapping outputs).
    Staged(Record& target, Staged& first) : Staged(target) {
        if (&target == first.target_) shared_ = &first;
    }

    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;

    Record* local() { return shared_ != nullptr ? shared_->local() : &local_; }

    // Whether the call wrote anything else into the copy than the value it started from.
    bool changed() const {
        return shared_ == nullptr && std::memcmp(&local_, &before_, sizeof(Record)) != 0;
    }

    // The copy into the object, whole, if the call changed it: the C interface writes each output record
    // whole or not at all, so a record it left alone keeps whatever another thread gave it meanwhile.
    // A pointer field the call rewrote lets go of what it kept for its former pointer.
    void writeBack() {
        if (!changed()) return;
        *target_ = local_;
        KeptSources::dropStale(target_, sizeof(Record));
    }

private:
    Record* target_;
    Record local_;
    Record before_;
    Staged* shared_ = nullptr;
    CallReferences sources_;
};

namespace released_detail {

template <typename T>
struct IsStaged : std::false_type {};
template <typename Record>
struct IsStaged<Staged<Record>> : std::true_type {};

// What C gets for an argument: the staged copy's address, or a copy of the value.
template <typename T>
auto cValue(T& argument) {
    if constexpr (IsStaged<std::remove_cv_t<T>>::value) {
        return argument.local();
    } else {
        return static_cast<std::decay_t<T>>(argument);
    }
}

template <typename T>
void writeBack(T& argument) {
    if constexpr (IsStaged<std::remove_cv_t<T>>::value) argument.writeBack();
}

}  // namespace released_detail

// Calls `function` without the interpreter lock on copies of `arguments` (Staged records by reference, any
// other argument by value), then writes back the Staged records it changed.
template <typename Function, typename... Arguments>
ErrorCodeEnum::Value released(Function function, Arguments&... arguments) {
    auto values = std::make_tuple(released_detail::cValue(arguments)...);
    const Zirk_ErrorCode code = callReleased([&] { return std::apply(function, values); });
    (released_detail::writeBack(arguments), ...);
    return ErrorCodeEnum::Value{code};
}

}  // namespace ZirkPython
