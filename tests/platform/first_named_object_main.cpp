// A new process whose only calls are named calls: opening an event that does not exist, until its named
// calls have looked at every name in /dev/shm (they do so a slice at a time). The tests of what a process
// leaves behind start it after another process died, to see what those calls remove.
// Exit code 0 when every open failed as it should and the look was finished.

#include "platform/Events.h"
#include "platform/Kernel.h"
#include "platform/TestControl.h"

#include <string>

int main() {
    const std::u16string name = u"zirktest.no-such-event";
    // Far more calls than any folder needs: the looks of a process end after 10 s of slices in all.
    for (int call = 0; call < 1000000; ++call) {
        const win32::HANDLE event = win32::OpenEventW(win32::EVENT_ALL_ACCESS, 0, name.c_str());
        if (event != nullptr || win32::GetLastError() != win32::ERROR_FILE_NOT_FOUND) return 1;
        if (win32::testing::namedObjectSweepFinished()) return 0;
    }
    return 2;
}
