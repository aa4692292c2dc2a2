// Research data (camera images and research gaze values) and the wait for the next eye-camera frame.
#include "headset/ReadHelpers.h"
#include "headset/ZKLHeadset.h"

#include "RuntimeCommon/EnumText.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/SystemUtils.h"

#include <stdexcept>

namespace Zirk {
namespace {

// readImage copies the record at most this many times; each copy whose two frame times differ is
// retried, and a third mismatch ends the read with Data_UnreadableNotFound.
constexpr int kImageCopyAttempts = 3;
// WaitForNextEyeFrame waits this long at most for the service's signal before it returns
// API_Timeout.
constexpr std::uint64_t kEyeFrameWaitMs = 200;

struct ResearchStream {
    Zirk_ResearchCapabilities bit;
    EZKL_DataType type;
};
// Only bits listed here change registrations: a capability value with both bits set adds or
// removes EyeImage and PositionImage, and any other bit is ignored.
constexpr ResearchStream kResearchStreams[] = {
    {Zirk_ResearchCapabilities_EyeImage, EZKL_DataType::EyeImage},
    {Zirk_ResearchCapabilities_PositionImage, EZKL_DataType::PositionImage},
};

}  // namespace

void ZKLHeadset::changeResearchRegistrations(Zirk_ResearchCapabilities capabilities, bool add) {
    // The sync lock is held from the change of the set until syncRegistrations has finished, so no
    // other change or sync can run in between.
    SyncLock sync = lockSync();
    changeRegistrations([&](RegistrationSet& registrations) {
        for (const ResearchStream& row : kResearchStreams) {
            if ((capabilities & row.bit) == 0) continue;
            const auto bitText = toString(static_cast<EZKL_ResearchCapabilities>(row.bit));
            // A duplicate add or a missing remove is only logged; the sync still runs, and it
            // sends nothing for streams whose mapped state already matches the set.
            if (add && !registrations.insert(row.type).second)
                LogLine(LogSeverity::Warning, "Re-added existing registration: ") << bitText;
            if (!add && registrations.erase(row.type) == 0)
                LogLine(LogSeverity::Warning, "Attempted to remove nonexistant registration: ") << bitText;
        }
    });
    syncRegistrations(false, std::move(sync));
}

// Errors the sync meets for a stream are logged inside syncRegistrations rather than returned
// here.
EZKL_ErrorCode ZKLHeadset::RegisterCapabilities(Zirk_ResearchCapabilities capabilities) {
    changeResearchRegistrations(capabilities, true);
    return EZKL_ErrorCode::None;
}

EZKL_ErrorCode ZKLHeadset::UnregisterCapabilities(Zirk_ResearchCapabilities capabilities) {
    changeResearchRegistrations(capabilities, false);
    return EZKL_ErrorCode::None;
}

// The record lives in the headset's buffer, not on the stack, because the returned Zirk_Buffer
// points into it; the next call of the same kind overwrites those bytes.
template <class Record>
EZKL_ErrorCode ZKLHeadset::readImage(std::unique_ptr<Record>& buffer, std::mutex& bufferMutex, Zirk_ImageType type,
                                     const char* operation, Zirk_BitmapImage* image) {
    try {
        // One request of a kind at a time writes the buffer its result points into.
        std::lock_guard<std::mutex> lock(bufferMutex);
        if (!buffer) buffer = std::make_unique<Record>();
        // A null image is rejected only after the buffer exists, so the buffer is allocated even
        // by this call.
        if (image == nullptr) return EZKL_ErrorCode::API_NullOutPointersOnly;
        Record& record = *buffer;
        bool consistent = false;
        for (int attempt = 0; attempt < kImageCopyAttempts && !consistent; ++attempt) {
            readRecord(record, false);
            // A failed read ends the call at once, without another attempt.
            if (record.error != 0) return errorOf(record);
            // The service writes frameTimeCheck last: differing times mean the copy caught it mid-write.
            consistent = record.frameTime == record.frameTimeCheck;
        }
        if (!consistent) return EZKL_ErrorCode::Data_UnreadableNotFound;
        // The size comes from another process and becomes the caller's buffer length.
        if (record.imageSize > sizeof record.image) {
            LogLine(LogSeverity::Error, operation) << ": image size " << record.imageSize
                                                   << " exceeds the image field of " << sizeof record.image
                                                   << " bytes";
            return EZKL_ErrorCode::Data_UnreadableNotFound;
        }
        // The frame time is scaled by kMillisecondsToMicroseconds into the caller's timestamp.
        image->timestamp = record.frameTime * kMillisecondsToMicroseconds;
        image->type = type;
        // No bytes are copied here: the caller gets a pointer into the buffer and the checked
        // length.
        image->image = Zirk_Buffer{record.image, record.imageSize};
        return EZKL_ErrorCode::None;
    } catch (...) {
        LogLine(LogSeverity::Error, operation) << ": " << currentExceptionText();
        return EZKL_ErrorCode::UnknownError;
    }
}

// Each image kind has its own buffer and mutex, so an eye-image read never waits for a
// position-image read.
EZKL_ErrorCode ZKLHeadset::GetEyeImageData(Zirk_BitmapImage* image) {
    return readImage(eyeImageBuffer_, eyeImageMutex_, Zirk_ImageType_StereoEye, "GetEyeImageData", image);
}

EZKL_ErrorCode ZKLHeadset::GetPositionImageData(Zirk_BitmapImage* image) {
    return readImage(positionImageBuffer_, positionImageMutex_, Zirk_ImageType_Position, "GetPositionImageData",
                     image);
}

EZKL_ErrorCode ZKLHeadset::GetGaze(Zirk_ResearchGaze* gaze) {
    // Unlike the image reads, the gaze record is read once, with no check of a consistent copy.
    SZKL_GazeRecord record;
    readRecord(record, false);
    if (record.error != 0) return errorOf(record);
    // A null gaze still performs the read, so the call reports whether gaze data could be read
    // without returning any.
    if (gaze == nullptr) return EZKL_ErrorCode::None;
    // Millimetres to metres.
    *gaze = Zirk_ResearchGaze{record.id,
                              record.timestamp * kMillisecondsToMicroseconds,
                              record.pupilRadiusLeft / 1000.0f,
                              record.pupilRadiusRight / 1000.0f,
                              record.iod / 1000.0f,
                              record.ipd / 1000.0f};
    return EZKL_ErrorCode::None;
}

// The pointer is copied under eyeFrameMutex_, because sendCommand may reset it from any thread
// that loses the connection.
std::shared_ptr<SyncSignal> ZKLHeadset::eyeFrameSignal() {
    std::lock_guard<std::mutex> lock(eyeFrameMutex_);
    return eyeFrameSignal_;
}

EZKL_ErrorCode ZKLHeadset::WaitForNextEyeFrame() {
    // The wait needs the Gaze stream to be registered; otherwise it returns at once.
    if (!isRegistered(EZKL_DataType::Gaze)) return EZKL_ErrorCode::API_NotRegistered;
    std::shared_ptr<SyncSignal> signal = eyeFrameSignal();
    if (!signal) {
        // Concurrent first waits ask the service once; the others find the event made.
        std::lock_guard<std::mutex> setup(eyeFrameSetupMutex_);
        signal = eyeFrameSignal();
        if (!signal) {
            ServerResponse response;
            // On a lost connection sendCommand returns Connect_NotConnected, which is passed
            // straight to the caller.
            const EZKL_ErrorCode result = sendCommand(ServiceCommand_Operation_GETEYEFRAMESYNCLOCATION, &response);
            if (result != EZKL_ErrorCode::None) return result;
            // These throws are not caught in this method and reach its caller.
            if (!response.has_stringdata()) throw std::runtime_error("getframesynclocation missing string data");
            const std::string& name = response.stringdata();
            if (name.empty()) throw std::runtime_error("invalid location");
            signal = std::make_shared<SyncSignal>(SyncSignal::Open(name));
            if (!signal->IsValid()) throw std::runtime_error("Unable to create eye sync at: " + name);
            std::lock_guard<std::mutex> lock(eyeFrameMutex_);
            eyeFrameSignal_ = signal;
        }
    }
    // The wait holds its own reference: a lost connection may drop the headset's meanwhile.
    switch (signal->Wait(kEyeFrameWaitMs)) {
    case SyncWaitResult::Signalled: return EZKL_ErrorCode::None;
    case SyncWaitResult::TimedOut: return EZKL_ErrorCode::API_Timeout;
    }
    // Any wait result other than the two handled ones becomes UnknownError.
    return EZKL_ErrorCode::UnknownError;
}

}  // namespace Zirk
