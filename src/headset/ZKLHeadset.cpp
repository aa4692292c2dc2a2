// The headset object: construction, destruction, the factory and the deleter.
#include "headset/ZKLHeadset.h"

#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/SystemUtils.h"

namespace Zirk {

ZKLHeadset::ZKLHeadset() : requester_("Headset", "RUNTIME_IPC_PORT") {
    LogLine(LogSeverity::Debug, "Creating ZKLHeadset object (") << static_cast<const void*>(this) << ")";
    HeadsetRegistry()->insert(this);
}

ZKLHeadset::~ZKLHeadset() {
    try {
        // Leave the registry first, so that nobody borrows a headset that is being taken apart, and let a
        // borrower's read that is under way end.
        leaveHeadsetRegistry(this);
        LogLine(LogSeverity::Debug, "Destroying ZKLHeadset object (") << static_cast<const void*>(this) << ")";
        std::shared_ptr<HeartbeatSharedData> shared;
        {
            std::lock_guard<std::mutex> lock(initMutex_);
            shared = heartbeat_;
        }
        if (shared) {
            // A beat in progress ends first; no beat starts afterwards.
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->running = false;
        }
        SyncLock sync = lockSync();
        bool anyRegistered = false;
        changeRegistrations([&](RegistrationSet& registrations) {
            anyRegistered = !registrations.empty();
            registrations.clear();
        });
        if (anyRegistered) syncRegistrations(false, std::move(sync));
        positionImageBuffer_.reset();
        eyeImageBuffer_.reset();
    } catch (...) {
        LogLine(LogSeverity::Error, "~ZKLHeadset: ") << currentExceptionText();
    }
}

IZKLHeadset* GetZKLHeadset() {
    try {
        return new ZKLHeadset();
    } catch (...) {
        LogLine(LogSeverity::Error, "GetZKLHeadset failed: ") << currentExceptionText();
        return nullptr;
    }
}

void* IZKLHeadset::operator new(std::size_t size) { return ::operator new(size); }
void IZKLHeadset::operator delete(void* pointer) { ::operator delete(pointer); }

void ZKLHeadset::SetNeedsDirectScreenAccess(bool needed) {
    if (isInitialised()) {
        LogLine(LogSeverity::Error, "SetNeedsDirectScreenAccess can only be used before Initialise");
        return;
    }
    needsDirectScreenAccess_ = needed;
}

}  // namespace Zirk
