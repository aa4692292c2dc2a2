// Data registrations, the views of the streams, and the record reads.
#include "headset/ZKLHeadset.h"

#include "RuntimeCommon/EnumText.h"
#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/SystemUtils.h"

#include <map>
#include <stdexcept>

namespace Zirk {
namespace {

constexpr std::int32_t kLastDataType = 10;

constexpr EZKL_DataType kHeadsetStateTypes[] = {EZKL_DataType::HeadsetState};
constexpr EZKL_DataType kPoseTypes[] = {EZKL_DataType::Position, EZKL_DataType::Orientation};
constexpr EZKL_DataType kGazeTypes[] = {EZKL_DataType::Gaze};
constexpr EZKL_DataType kMetricsTypes[] = {EZKL_DataType::Metrics};
constexpr EZKL_DataType kEyeImageTypes[] = {EZKL_DataType::EyeImage};
constexpr EZKL_DataType kPositionImageTypes[] = {EZKL_DataType::PositionImage};

const void* address(const ZKLHeadset* headset) { return headset; }

}  // namespace

std::size_t GetStorageSize(EZKL_DataType type, std::int32_t protocolVersion) {
    switch (type) {
    case EZKL_DataType::HeadsetState:
        return protocolVersion < 14 ? kHeadsetStateRecordSizeBeforeV14 : kHeadsetStateRecordSize;
    case EZKL_DataType::Orientation:
    case EZKL_DataType::Position: return kPoseRecordSize;
    case EZKL_DataType::Gaze: return kGazeRecordSize;
    case EZKL_DataType::EyeImage: return kEyeImageRecordSize;
    case EZKL_DataType::PositionImage: return kPositionImageRecordSize;
    case EZKL_DataType::Metrics: return kMetricsRecordSize;
    default: break;
    }
    throw std::runtime_error("GetStorageSize unhandled: " + toString(type));
}

void ZKLHeadset::AddRegistration(EZKL_DataType type) {
    SyncLock sync = lockSync();
    if (!registrations_.lock()->insert(type).second) return;
    LogLine(LogSeverity::Debug, "ZKLHeadset(") << address(this) << ") added registration " << type;
    syncRegistrations(false, std::move(sync));
}

void ZKLHeadset::RemoveRegistration(EZKL_DataType type) {
    SyncLock sync = lockSync();
    if (registrations_.lock()->erase(type) == 0) {
        LogLine(LogSeverity::Warning, "Attempted to remove nonexistant registration: ") << type;
        return;
    }
    LogLine(LogSeverity::Debug, "ZKLHeadset(") << address(this) << ") removed registration " << type;
    syncRegistrations(false, std::move(sync));
}

bool ZKLHeadset::isRegistered(EZKL_DataType type) { return registrations_.lock()->count(type) != 0; }

// The sync's own exchanges are REQUESTDATA and STOPDATA, after which sendCommand does not sync: a sync never
// waits for the sync lock it holds.
void ZKLHeadset::syncRegistrations(bool force, SyncLock sync) {
    if (sync.mutex() != &syncMutex_ || !sync.owns_lock())
        throw std::logic_error("syncRegistrations without the headset's sync lock");
    // Every change of the set is made under the sync lock, so the copy holds for the whole sync.
    const RegistrationSet registrations = *registrations_.lock();
    for (std::int32_t value = 0; value <= kLastDataType; ++value) {
        const auto type = static_cast<EZKL_DataType>(value);
        const std::string oldName = mappedName(type);
        const bool mapped = !oldName.empty();
        const bool registered = registrations.count(type) != 0;
        if (!force && mapped == registered) continue;
        try {
            ServiceCommand command;
            command.set_datatype(value);
            command.set_isinternal(isInternal_);
            command.set_needsdirectscreenaccess(needsDirectScreenAccess_);
            ServerResponse response;
            const EZKL_ErrorCode result = sendCommand(
                registered ? ServiceCommand_Operation_REQUESTDATA : ServiceCommand_Operation_STOPDATA, &response,
                &command);
            if (result == EZKL_ErrorCode::Connect_NotConnected) break;
            if (result != EZKL_ErrorCode::None)
                makeErrorStream("Couldn't ") << (registered ? "register" : "deregister") << " for " << type
                                             << " data: " << result;
            if (!registered) {
                if (mapped) {
                    LogLine(LogSeverity::Debug, "ZKLHeadset(") << address(this) << ") closing mem for " << type
                                                               << " at " << oldName;
                    eraseMapping(type);
                }
                continue;
            }
            if (!response.has_dataaddress()) throw std::runtime_error("server returned no data address");
            const std::string& newName = response.dataaddress();
            if (newName.empty()) throw std::runtime_error("server returned empty address");
            if (newName == oldName) continue;
            if (mapped) {
                LogLine(LogSeverity::Debug, "ZKLHeadset(") << address(this) << ") mem addr for " << type
                                                           << " moved from " << oldName << " to " << newName;
                eraseMapping(type);
            } else {
                LogLine(LogSeverity::Debug, "ZKLHeadset(") << address(this) << ") opening mem for " << type << " at "
                                                           << newName;
            }
            openMapping(type, newName);
        } catch (...) {
            LogLine(LogSeverity::Warning, "Unable to add registration: ") << type << ": " << currentExceptionText();
        }
    }
}

// The new view is opened, and a view it replaces closed, outside the lock: reads wait for no system call.
// Only syncs add views, one at a time, so the view found before the open is still the one replaced.
void ZKLHeadset::openMapping(EZKL_DataType type, const std::string& name) {
    try {
        const std::size_t size = GetStorageSize(type, kProtocolVersion);
        const std::string current = mappedName(type);
        if (!current.empty() && current == name) return;
        if (!current.empty())
            LogLine(LogSeverity::Debug, "Switching registration for ") << type << " from " << current << " to "
                                                                       << name;
        ConstSharedMemory view = ConstSharedMemory::OpenReadOnly(name, size);
        {
            auto mappings = dataMappings_.lock();
            auto entry = mappings->find(type);
            if (entry == mappings->end())
                mappings->emplace(type, std::move(view));
            else
                entry->second.Swap(view);  // the old view closes with `view`, once the lock is released
        }
    } catch (...) {
        LogLine(LogSeverity::Warning, "Unable to open shared memory of type ") << type << "at " << name << ": "
                                                                               << currentExceptionText();
        throw;
    }
}

bool ZKLHeadset::containsMapping(EZKL_DataType type) { return dataMappings_.lock()->count(type) != 0; }

// The views close after the lock is released.
bool ZKLHeadset::clearMappings() {
    std::map<EZKL_DataType, ConstSharedMemory> closing;
    dataMappings_.lock()->swap(closing);
    return !closing.empty();
}

std::string ZKLHeadset::mappedName(EZKL_DataType type) {
    auto mappings = dataMappings_.lock();
    auto entry = mappings->find(type);
    return entry == mappings->end() ? std::string() : entry->second.Name();
}

bool ZKLHeadset::eraseMapping(EZKL_DataType type) {
    const auto closing = dataMappings_.lock()->extract(type);  // closes after the lock is released
    return !closing.empty();
}

bool ZKLHeadset::copyRecord(EZKL_DataType type, void* destination, std::size_t size) {
    std::map<EZKL_DataType, ConstSharedMemory>::node_type closing;  // closes after the lock is released
    auto mappings = dataMappings_.lock();
    auto entry = mappings->find(type);
    if (entry == mappings->end()) return false;
    entry->second.CheckSize(size, entry->second.Size());
    if (entry->second.CopyOut(0, destination, size)) return true;
    // The service cut the object short under the view. The stream counts as unmapped, as after a lost
    // connection: the next exchange with the service asks for it again.
    LogLine(LogSeverity::Warning, "ZKLHeadset(") << address(this) << ") dropped shared mem for " << type << " at "
                                                 << entry->second.Name() << ": the service cut it short";
    closing = mappings->extract(entry);
    return false;
}

template <class Record, std::size_t N>
bool ZKLHeadset::copyFirstMapped(Record& record, bool force, const EZKL_DataType (&types)[N]) {
    if (!isInitialised()) {
        record.error = static_cast<std::int32_t>(EZKL_ErrorCode::API_InitNotCalled);
        return false;
    }
    if (!force) {
        // Any one of the list's streams will do (the pose list has two).
        bool registered = false;
        for (EZKL_DataType type : types) registered = registered || isRegistered(type);
        if (!registered) {
            record.error = static_cast<std::int32_t>(EZKL_ErrorCode::API_NotRegistered);
            return false;
        }
    }
    for (EZKL_DataType type : types)
        if (copyRecord(type, &record, sizeof record)) return true;
    record.error = static_cast<std::int32_t>(EZKL_ErrorCode::Connect_NotConnected);
    return false;
}

void ZKLHeadset::readRecord(SZKL_HeadsetState& record, bool force) {
    copyFirstMapped(record, force, kHeadsetStateTypes);
}

void ZKLHeadset::readRecord(SZKL_PoseRecord& record, bool force) {
    if (!copyFirstMapped(record, force, kPoseTypes) || force) return;
    // A stream the application did not ask for contributes nothing, whatever the service wrote.
    SZKL_PoseEntry& head = record.entries[0];
    if (!isRegistered(EZKL_DataType::Position)) head.position[0] = head.position[1] = head.position[2] = 0.0f;
    if (!isRegistered(EZKL_DataType::Orientation)) {
        for (float* q : {head.orientation, head.orientation2}) {
            q[0] = q[1] = q[2] = 0.0f;
            q[3] = 1.0f;
        }
    }
}

void ZKLHeadset::readRecord(SZKL_GazeRecord& record, bool force) { copyFirstMapped(record, force, kGazeTypes); }

void ZKLHeadset::readRecord(SZKL_MetricsRecord& record, bool force) {
    copyFirstMapped(record, force, kMetricsTypes);
}

void ZKLHeadset::readRecord(SZKL_EyeImageRecord& record, bool force) {
    copyFirstMapped(record, force, kEyeImageTypes);
}

void ZKLHeadset::readRecord(SZKL_PositionImageRecord& record, bool force) {
    copyFirstMapped(record, force, kPositionImageTypes);
}

}  // namespace Zirk
