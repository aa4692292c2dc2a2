/*
 * Formats adapter identities for log lines, high part first, and checks at compile time that
 * AdapterId matches the LUID layout and Zirk_AdapterId's size.
 */
#include "render/AdapterId.h"

#include "RuntimeCommon/LogLine.h"

#include <cstddef>

namespace Zirk {

static_assert(offsetof(AdapterId, lowPart) == 0 && offsetof(AdapterId, highPart) == 4);
static_assert(sizeof(Zirk_AdapterId) == sizeof(AdapterId));

std::string adapterIdText(const AdapterId& id) {
    return "Adapter(" + std::to_string(id.highPart) + ", " + std::to_string(id.lowPart) + ")";
}

LogLine& operator<<(LogLine& line, AdapterId id) { return line << adapterIdText(id); }

LogLine& operator<<(LogLine&& line, AdapterId id) { return line << adapterIdText(id); }

}  // namespace Zirk
