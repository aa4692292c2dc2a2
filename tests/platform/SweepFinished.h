#pragma once
// The named calls of a process sweep /dev/shm a slice at a time and keep a descriptor of the folder open
// until they have looked at every name. A test that counts descriptors, or that needs the sweep done, makes
// named calls until it is.

#include "platform/Events.h"
#include "platform/Kernel.h"
#include "platform/TestControl.h"

#include <string>

namespace platformtest {

// Opens an event that does not exist until the sweep has finished: true when it has (it always ends: each
// call looks at one name at least, and the sweep at 200 000 at the most).
inline bool sweepToTheEnd() {
    const std::u16string nothing = u"zirktest.no-such-event";
    for (int call = 0; call < 1000000 && !win32::testing::namedObjectSweepFinished(); ++call)
        (void)win32::OpenEventW(win32::EVENT_ALL_ACCESS, 0, nothing.c_str());
    return win32::testing::namedObjectSweepFinished();
}

}  // namespace platformtest
