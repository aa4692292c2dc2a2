#pragma once
// SyncSignal: a named auto-reset event through which two processes tell each other that a frame is ready.
// Every failure leaves as one std::runtime_error naming the event and the operation; a wait that finds a
// signal given before it began consumes it, says so at Warning, and waits for a new one.

#include "platform/Win32Types.h"

#include <atomic>
#include <cstdint>
#include <string>

enum class SyncWaitResult : std::int32_t { Signalled = 1, TimedOut = 3 };

// Appended to a compositor layer's identifier to name the client's frame-sync event: "_frameSync".
extern const std::string kFrameSyncSuffix;

class SyncSignal {
public:
    // "INVALID", holding no event.
    SyncSignal();
    // As the move assignment into a default signal.
    SyncSignal(SyncSignal&& other);
    // Takes over the other's name and exchanges the events; the other's name gets "_MOVED" appended.
    SyncSignal& operator=(SyncSignal&& other);
    SyncSignal(const SyncSignal&) = delete;
    SyncSignal& operator=(const SyncSignal&) = delete;
    // Closes the event; a failure is logged, never thrown.
    ~SyncSignal();

    // Creates (or opens, when it exists) the event "Global\" + name; an empty name becomes "ZIRK-" and a
    // new UUID.
    static SyncSignal Create(const std::string& name);
    // Opens an existing event by exactly this name.
    static SyncSignal Open(const std::string& name);
    // Both refuse a name with a NUL in it as an invalid name (ERROR_INVALID_NAME); error texts show it as "\0".

    bool IsValid() const { return event_ != nullptr; }
    // True while a Wait runs; any thread may ask.
    bool IsWaiting() const { return waiting_.load(); }
    // How many waits have begun on this object; a wait counts before IsWaiting turns true for it, so a
    // thread that sees IsWaiting and then the same count as before knows that no later wait has begun.
    std::uint64_t WaitsBegun() const { return waitsBegun_.load(); }

    // Sets the event, and resets it at once when SYNC_SIGNAL_IS_PULSE is true (read at every call).
    void Signal();
    // Waits for a signal given after the wait began; only the low 32 bits of the time-out are used.
    SyncWaitResult Wait(std::uint64_t milliseconds);

private:
    SyncSignal(std::string name, win32::HANDLE event);

    std::string name_;
    std::atomic<bool> waiting_{false};
    std::atomic<std::uint64_t> waitsBegun_{0};
    win32::HANDLE event_ = nullptr;
};
