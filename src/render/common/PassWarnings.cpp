#include "render/common/PassWarnings.h"

#include "RuntimeCommon/Exclusive.h"
#include "RuntimeCommon/LogLine.h"
#include "platform/Forks.h"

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

// A child of fork has none of the parent's passes; one of its own may take the address of one of them.
// Made while the library loads, so that no fork finds them half made.
const bool passWarningsTakePartInForks =
    (firstNoVsyncWarning(), firstNeedlessFenceWarning(),
     win32::detail::renewInEveryChild(win32::detail::ForkOrder::PassWarnings, [] {
         win32::detail::renewInChild(firstNoVsyncWarning());
         win32::detail::renewInChild(firstNeedlessFenceWarning());
     }));

}  // namespace

void warnOncePerPass(PassWarning kind, const IRenderPass& pass, const std::string& text) {
    PassSet& set = kind == PassWarning::NoVsync ? firstNoVsyncWarning() : firstNeedlessFenceWarning();
    if (set.lock()->insert(&pass).second) LogLine(LogSeverity::Error, text);
}

}  // namespace Zirk
