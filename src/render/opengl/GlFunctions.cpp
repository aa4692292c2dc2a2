#include "render/opengl/GlFunctions.h"

#include "render/opengl/GlFunctionTable.h"

#include "RuntimeCommon/ErrorStream.h"
#include "RuntimeCommon/LogLine.h"
#include "RuntimeCommon/PublishedOnce.h"
#include "RuntimeCommon/SystemUtils.h"

#include <atomic>
#include <stdexcept>
#include <string>

namespace Zirk::GL {
namespace {

const char* const kOpenGlPath = "C:\\Windows\\System32\\opengl32.dll";

// The function's address, looked up on first need and kept for the process; throws when there is none.
win32::FARPROC resolved(GlFunctionId id) {
    auto& table = GlFunctionTable::instance();
    if (table.library() == nullptr) makeErrorStream("opengl lib doesn't exist");
    auto& slot = table.slot(id);
    win32::FARPROC function = slot.load(std::memory_order_acquire);
    if (function == nullptr) {
        function = table.lookUp(GlFunctionTable::nameOf(id));
        if (function == nullptr) makeErrorStream("unable to find function");
        // Racing threads store the same address.
        slot.store(function, std::memory_order_release);
    }
    return function;
}

// One instance per signature: every entry point of that signature shares it.
template <class Function>
struct GlCall;

template <class R, class... A>
struct GlCall<R (*)(A...)> {
    GlFunctionId id;
    const char* name;

    R operator()(A... args) const { return call(id, name, args...); }

    static R call(GlFunctionId id, const char* name, A... args) {
        try {
            GlFunctionTable::instance().noteCall(id);
            return reinterpret_cast<R (*)(A...)>(resolved(id))(args...);
        } catch (...) {
            makeErrorStream("Unable to invoke ") << name << ": " << currentExceptionText();
            throw;  // not reached: the line above throws
        }
    }
};

}  // namespace

GlFunctionTable::GlFunctionTable() {
    const win32::HMODULE library = win32::LoadLibraryW(reinterpret_cast<win32::LPCWSTR>(toUtf16(kOpenGlPath).c_str()));
    if (library == nullptr) {
        LogLine(LogSeverity::Warning, "Unable to load OpenGL module at ") << kOpenGlPath << ": " << lastErrorText();
        return;
    }
    const win32::FARPROC lookup = win32::GetProcAddress(library, "wglGetProcAddress");
    if (lookup == nullptr) {
        // The library stays loaded but unused: the table behaves as if it had not been found.
        LogLine(LogSeverity::Warning, "Unable to load OpenGL module at ") << kOpenGlPath << ": " << lastErrorText();
        return;
    }
    wglGetProcAddress_ = reinterpret_cast<WglGetProcAddress>(lookup);
    library_ = library;
}

GlFunctionTable& GlFunctionTable::instance() {
    // Never destroyed, and the library never freed (a table made by a racing thread and dropped keeps its
    // reference to the library too).
    static std::atomic<GlFunctionTable*> table{nullptr};
    return Util::publishedOnce(table, [] { return new GlFunctionTable; });
}

const char* GlFunctionTable::nameOf(GlFunctionId id) {
    static const char* const kNames[] = {
#define ZIRK_GL_FUNCTION_NAME(result, name, params, args) #name,
        ZIRK_GL_FUNCTIONS(ZIRK_GL_FUNCTION_NAME)
#undef ZIRK_GL_FUNCTION_NAME
    };
    return kNames[static_cast<std::size_t>(id)];
}

bool GlFunctionTable::isStateQuery(GlFunctionId id) {
    const std::string name = nameOf(id);
    return name.rfind("glGet", 0) == 0 || name.rfind("glIs", 0) == 0 || name == "glCheckFramebufferStatus";
}

void GlFunctionTable::countCalls(bool on) {
    if (on) {
        counting_.store(false);
        for (auto& count : counts_) count.store(0);
    }
    counting_.store(on);
}

std::uint64_t GlFunctionTable::stateQueries() const {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(GlFunctionId::Count); ++i)
        if (isStateQuery(static_cast<GlFunctionId>(i))) total += counts_[i].load();
    return total;
}

win32::FARPROC GlFunctionTable::lookUp(const char* name) const {
    // Any non-null answer is an address; drivers differ in what else they return for unknown names.
    if (const win32::FARPROC viaWgl = wglGetProcAddress_(name)) return viaWgl;
    return win32::GetProcAddress(library_, name);
}

void resolveDxInterop() {
    for (const GlFunctionId id : {GlFunctionId::wglDXOpenDeviceNV, GlFunctionId::wglDXCloseDeviceNV,
                                  GlFunctionId::wglDXRegisterObjectNV, GlFunctionId::wglDXUnregisterObjectNV,
                                  GlFunctionId::wglDXLockObjectsNV, GlFunctionId::wglDXUnlockObjectsNV}) {
        try {
            resolved(id);
        } catch (...) {
            makeErrorStream("Unable to invoke ") << GlFunctionTable::nameOf(id) << ": " << currentExceptionText();
        }
    }
}

#define ZIRK_GL_ENTRY_POINT(result, name, params, args)                                                   \
    result name params {                                                                                  \
        using Function = result(*) params;                                                                \
        return GlCall<Function>{GlFunctionId::name, #name} args;                                          \
    }
ZIRK_GL_FUNCTIONS(ZIRK_GL_ENTRY_POINT)
#undef ZIRK_GL_ENTRY_POINT

}  // namespace Zirk::GL
