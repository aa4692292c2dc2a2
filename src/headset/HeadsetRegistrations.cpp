// Data registrations, the views of the streams, and the record reads.
#include "headset/ZKLHeadset.h"
#include "headset/ReadGate.h"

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

// Views taken out of the map, after their slots were emptied or given to other views. They close when this
// ends, once no read can still be copying from them; declared before the map's lock is taken, so that they
// close after it is released, also on the way out of an exception.
template <class Views>
struct ClosingViews {
    ~ClosingViews() {
        if (!views.empty()) ReadGate::waitForReaders();
    }
    Views views;
};

// Bit of a data type in the registrations' lock-free copy; 0 for a type outside 0 to 31, which only the set
// itself holds.
std::uint32_t typeBit(EZKL_DataType type) {
    const auto value = static_cast<std::int32_t>(type);
    return value >= 0 && value < 32 ? std::uint32_t{1} << value : 0;
}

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

void ZKLHeadset::changeRegistrations(const std::function<void(RegistrationSet&)>& change) {
    auto registrations = registrations_.lock();
    // The copy is written before the lock is released, also when the change throws.
    struct Mirror {
        ~Mirror() {
            std::uint32_t bits = 0;
            for (EZKL_DataType type : set) bits |= typeBit(type);
            target.store(bits, std::memory_order_release);
        }
        const RegistrationSet& set;
        std::atomic<std::uint32_t>& target;
    } mirror{*registrations, registeredTypes_};
    change(*registrations);
}

void ZKLHeadset::AddRegistration(EZKL_DataType type) {
    SyncLock sync = lockSync();
    bool added = false;
    changeRegistrations([&](RegistrationSet& set) { added = set.insert(type).second; });
    if (!added) return;
    LogLine(LogSeverity::Debug, "ZKLHeadset(") << address(this) << ") added registration " << type;
    syncRegistrations(false, std::move(sync));
}

void ZKLHeadset::RemoveRegistration(EZKL_DataType type) {
    SyncLock sync = lockSync();
    bool removed = false;
    changeRegistrations([&](RegistrationSet& set) { removed = set.erase(type) != 0; });
    if (!removed) {
        LogLine(LogSeverity::Warning, "Attempted to remove nonexistant registration: ") << type;
        return;
    }
    LogLine(LogSeverity::Debug, "ZKLHeadset(") << address(this) << ") removed registration " << type;
    syncRegistrations(false, std::move(sync));
}

bool ZKLHeadset::isRegistered(EZKL_DataType type) {
    const std::uint32_t bit = typeBit(type);
    if (bit != 0) return (registeredTypes_.load(std::memory_order_acquire) & bit) != 0;
    return registrations_.lock()->count(type) != 0;
}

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

void ZKLHeadset::publishView(EZKL_DataType type, const ConstSharedMemory* view) {
    const auto slot = static_cast<std::size_t>(static_cast<std::int32_t>(type));
    if (slot < kViewSlots) views_[slot].store(view, std::memory_order_release);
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
        // A published view is never changed in place: the new one gets an entry of its own, made before the
        // lock is taken, so that nothing under it can fail.
        Mappings made;
        made.emplace(type, ConstSharedMemory::OpenReadOnly(name, size));
        Mappings::node_type entry = made.extract(type);
        ClosingViews<Mappings::node_type> closing;
        {
            auto mappings = dataMappings_.lock();
            closing.views = mappings->extract(type);
            publishView(type, &mappings->insert(std::move(entry)).position->second);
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
    ClosingViews<Mappings> closing;
    {
        auto mappings = dataMappings_.lock();
        for (const auto& entry : *mappings) publishView(entry.first, nullptr);
        mappings->swap(closing.views);
    }
    return !closing.views.empty();
}

std::string ZKLHeadset::mappedName(EZKL_DataType type) {
    auto mappings = dataMappings_.lock();
    auto entry = mappings->find(type);
    return entry == mappings->end() ? std::string() : entry->second.Name();
}

bool ZKLHeadset::eraseMapping(EZKL_DataType type) {
    ClosingViews<Mappings::node_type> closing;
    {
        auto mappings = dataMappings_.lock();
        publishView(type, nullptr);
        closing.views = mappings->extract(type);
    }
    return !closing.views.empty();
}

namespace {

// The view's own check, made only when it would fail, so that a read pays for one comparison.
void checkViewSize(const ConstSharedMemory& view, std::size_t recordSize) {
    if (view.Size() < recordSize) view.CheckSize(recordSize, view.Size());
}

}  // namespace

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
    bool cut = false;
    {
        const ReadGate::Pass pass;
        for (EZKL_DataType type : types) {
            const ConstSharedMemory* view = views_[static_cast<std::size_t>(type)].load(std::memory_order_acquire);
            if (view == nullptr) continue;
            checkViewSize(*view, sizeof record);
            if (view->CopyOut(0, &record, sizeof record)) return true;
            cut = true;
            break;
        }
    }
    if (cut) return copyDroppingCutViews(record, types);
    record.error = static_cast<std::int32_t>(EZKL_ErrorCode::Connect_NotConnected);
    return false;
}

// A view the service cut short fails every copy from then on. The read is made again here, dropping each
// cut view it meets, so that it counts as unmapped, as after a lost connection, and the next exchange with
// the service asks for the stream again; the dropped views are logged and closed once the pass has ended
// (whatever the log does may not wait for the gate), also when a copy throws.
template <class Record, std::size_t N>
bool ZKLHeadset::copyDroppingCutViews(Record& record, const EZKL_DataType (&types)[N]) {
    Mappings::node_type dropped[N];
    std::string droppedNames[N];
    const auto closeDropped = [&] {
        bool any = false;
        for (const auto& node : dropped) any = any || !node.empty();
        if (!any) return;
        ReadGate::waitForReaders();
        for (std::size_t i = 0; i < N; ++i) {
            if (dropped[i].empty()) continue;
            LogLine(LogSeverity::Warning, "ZKLHeadset(") << address(this) << ") dropped shared mem for "
                                                         << types[i] << " at " << droppedNames[i]
                                                         << ": the service cut it short";
            dropped[i] = Mappings::node_type();
        }
    };
    bool copied = false;
    try {
        const ReadGate::Pass pass;
        for (std::size_t i = 0; i < N && !copied; ++i) {
            const ConstSharedMemory* view =
                views_[static_cast<std::size_t>(types[i])].load(std::memory_order_acquire);
            if (view == nullptr) continue;
            checkViewSize(*view, sizeof record);
            copied = view->CopyOut(0, &record, sizeof record);
            if (copied) continue;
            // Under the pass the view cannot have closed, so an entry that still holds it is its own.
            auto mappings = dataMappings_.lock();
            const auto entry = mappings->find(types[i]);
            if (entry == mappings->end() || &entry->second != view) continue;  // taken out meanwhile
            droppedNames[i] = entry->second.Name();
            publishView(types[i], nullptr);
            dropped[i] = mappings->extract(entry);
        }
    } catch (...) {
        closeDropped();
        throw;
    }
    closeDropped();
    if (copied) return true;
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
