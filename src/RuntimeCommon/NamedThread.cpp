#include "RuntimeCommon/NamedThread.h"

#include "platform/Threads.h"

void setThreadName(const char* name) {
    win32::THREADNAME_INFO info{0x1000, name, 0xFFFFFFFFu, 0};
    // Debuggers take the name from this exception; the handler around it is the stand-in's own.
    win32::RaiseException(win32::MS_VC_EXCEPTION, 0, sizeof(info) / sizeof(win32::ULONG_PTR),
                          reinterpret_cast<const win32::ULONG_PTR*>(&info));
}
