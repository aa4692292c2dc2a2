#include "render/common/PassWarnings.h"

#include "RuntimeCommon/Exclusive.h"
#include "RuntimeCommon/LogLine.h"

#include <unordered_set>

namespace Zirk {
namespace {

using PassSet = Util::Exclusive<std::unordered_set<const IRenderPass*>>;

// Made on first use and never destroyed: passes may be executed while the process exits.
PassSet& firstNoVsyncWarning() {
    static auto* set = new PassSet();
    return *set;
}

PassSet& firstNeedlessFenceWarning() {
    static auto* set = new PassSet();
    return *set;
}

}  // namespace

void warnOncePerPass(PassWarning kind, const IRenderPass& pass, const std::string& text) {
    PassSet& set = kind == PassWarning::NoVsync ? firstNoVsyncWarning() : firstNeedlessFenceWarning();
    if (set.lock()->insert(&pass).second) LogLine(LogSeverity::Error, text);
}

}  // namespace Zirk
