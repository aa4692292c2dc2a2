#pragma once
// Warnings logged at most once per render pass, however often the pass is executed. A pass is known by its
// address; addresses are never forgotten, so a later pass that reuses a destroyed one's address is not
// warned again.

#include <string>

namespace Zirk {

class IRenderPass;

// Each kind of warning keeps its own set of passes, behind its own mutex.
enum class PassWarning { NoVsync, NeedlessFence };

// Logs `text` at level Error the first time it is asked for this pass and kind.
void warnOncePerPass(PassWarning kind, const IRenderPass& pass, const std::string& text);

}  // namespace Zirk
