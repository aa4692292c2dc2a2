// A new process whose only call is its first named object: opening an event that does not exist. The tests of
// what a process leaves behind start it after another process died, to see what that first use removes.
// Exit code 0 when the open failed as it should.

#include "platform/Events.h"
#include "platform/Kernel.h"

#include <string>
#include <unistd.h>

int main() {
    const std::u16string name = u"zirktest.no-such-event";
    const win32::HANDLE event = win32::OpenEventW(win32::EVENT_ALL_ACCESS, 0, name.c_str());
    return event == nullptr && win32::GetLastError() == win32::ERROR_FILE_NOT_FOUND ? 0 : 1;
}
