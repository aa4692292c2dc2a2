#pragma once
// Zirk::AdapterId: the locally unique identifier of a GPU adapter, laid out as a Windows LUID, copied bit
// for bit between DXGI, the compositor's reply and the public Zirk_AdapterId.

#include "api/ZirkTypes.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

class LogLine;

namespace Zirk {

struct AdapterId {
    std::uint32_t lowPart = 0;
    std::int32_t highPart = 0;

    AdapterId() = default;
    AdapterId(std::uint32_t low, std::int32_t high) : lowPart(low), highPart(high) {}
    // From a LUID or any other 8 bytes, copied as they are.
    template <class Luid, std::enable_if_t<!std::is_same_v<std::decay_t<Luid>, AdapterId>, int> = 0>
    explicit AdapterId(const Luid& luid) {
        static_assert(sizeof(Luid) == 8 && std::is_trivially_copyable_v<Luid>, "an adapter id is 8 plain bytes");
        std::memcpy(this, &luid, sizeof(AdapterId));
    }

    bool operator==(const AdapterId& other) const {
        return lowPart == other.lowPart && highPart == other.highPart;
    }
    bool operator!=(const AdapterId& other) const { return !(*this == other); }

    Zirk_AdapterId toPublicAdapterId() const { return Zirk_AdapterId{lowPart, highPart}; }
};

static_assert(sizeof(AdapterId) == 8 && std::is_trivially_copyable_v<AdapterId>);

// "Adapter(<highPart signed>, <lowPart unsigned>)".
std::string adapterIdText(const AdapterId& id);

// Appends adapterIdText to a log line. Taken by value so that these win over LogLine's own generic append.
LogLine& operator<<(LogLine& line, AdapterId id);
LogLine& operator<<(LogLine&& line, AdapterId id);

}  // namespace Zirk
