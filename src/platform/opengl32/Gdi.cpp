/*
 * Emulates GDI device contexts for the OpenGL library. GetDC makes one record per call, sized from
 * the window's client rectangle or a fixed 1920x1080 screen for a null window, and the record's
 * address is its handle. Records live in a process-wide registry guarded by one mutex. A window's
 * pixel format is stored per window and outlives ReleaseDC, while a window-less context keeps its
 * own. Once setOpenGlDriver installs the library, ReleaseDC, SwapBuffers and the context calls
 * forward to it; until then they answer as if no OpenGL context exists.
 */
#include "KernelObjects.h"

#include "platform/opengl32/Gdi.h"
#include "platform/Forks.h"
#include "platform/TestControl.h"
#include "platform/window/Windows.h"
#include "platform/opengl32/GdiDriver.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace win32 {
namespace {

constexpr LONG kScreenWidth = 1920;
constexpr LONG kScreenHeight = 1080;

// The formats GetDC's contexts offer, by index from 1. Both are what the OpenGL library's surfaces are
// made of; they differ only in double buffering, which the offscreen surfaces do not have.
struct PixelFormat {
    bool doubleBuffer;
};
// Entry i is pixel format i + 1: format 1 is double buffered, format 2 is not.
constexpr PixelFormat kFormats[] = {{true}, {false}};
constexpr int kFormatCount = static_cast<int>(sizeof kFormats / sizeof kFormats[0]);

struct DeviceContext {
    HWND window;
    LONG width;
    LONG height;
    int ownFormat = 0;  // the format of a context of no window
};

struct Registry {
    std::mutex mutex;
    std::map<HDC, std::unique_ptr<DeviceContext>> contexts;
    // A window's format outlives its device contexts, as on Windows.
    std::map<HWND, int> windowFormats;
};

Registry& registry() {
    static auto* r = new Registry;  // never destroyed: contexts may be released during exit
    return *r;
}

// Hands the registry's mutex to detail::takePartInForks at the DeviceContexts place in its order.
// Keeping the result in a namespace-scope constant makes the call run during static
// initialization.
const bool deviceContextsTakePartInForks =
    detail::takePartInForks({detail::ForkOrder::DeviceContexts, &registry().mutex});

// Null until setOpenGlDriver. The acquire loads pair with its release store, so a caller that sees
// the pointer also sees the driver it points to.
std::atomic<const detail::OpenGlDriver*> driver{nullptr};

// Under the registry's lock.
DeviceContext* findLocked(Registry& r, HDC dc) {
    const auto it = r.contexts.find(dc);
    return it == r.contexts.end() ? nullptr : it->second.get();
}

// A window's contexts read the shared per-window map, so every GetDC handle of one window reports
// the same format. 0 means no format has been set.
int formatLocked(Registry& r, const DeviceContext& context) {
    if (context.window == nullptr) return context.ownFormat;
    const auto it = r.windowFormats.find(context.window);
    return it == r.windowFormats.end() ? 0 : it->second;
}

}  // namespace

HDC GetDC(HWND window) {
    DWORD error = 0;
    if (detail::injectedFailure("GetDC", &error)) return nullptr;
    auto context = std::make_unique<DeviceContext>();
    context->window = window;
    if (window == nullptr) {
        context->width = kScreenWidth;
        context->height = kScreenHeight;
    } else {
        RECT client{};
        // On failure the unique_ptr frees the record, and nothing is registered.
        if (!GetClientRect(window, &client)) return nullptr;
        // A client rectangle of {0, 0, 800, 600} gives a context of 800x600.
        context->width = client.right - client.left;
        context->height = client.bottom - client.top;
    }
    // The record's address is the handle: unique while the record lives.
    HDC dc = reinterpret_cast<HDC>(context.get());
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.contexts.emplace(dc, std::move(context));
    return dc;
}

int ReleaseDC(HWND window, HDC dc) {
    DWORD error = 0;
    if (detail::injectedFailure("ReleaseDC", &error)) return 0;
    auto& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        const DeviceContext* context = findLocked(r, dc);
        // A handle passed with a window other than its own fails here and never reaches the
        // driver.
        if (context == nullptr || context->window != window) return 0;
    }
    // The driver lets go of its surface first, while the handle still names this context.
    if (const auto* d = driver.load(std::memory_order_acquire)) d->releaseDeviceContext(dc);
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.contexts.erase(dc) == 1 ? 1 : 0;
}

int ChoosePixelFormat(HDC dc, const PIXELFORMATDESCRIPTOR* description) {
    DWORD error = 0;
    if (detail::injectedFailure("ChoosePixelFormat", &error)) return 0;
    {
        auto& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        if (findLocked(r, dc) == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
    }
    if (description == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Only PFD_DOUBLEBUFFER is matched: set gives 1, clear gives 2. The trailing return 1 runs
    // only if no table entry matches.
    const bool doubleBuffer = (description->dwFlags & PFD_DOUBLEBUFFER) != 0;
    for (int i = 0; i < kFormatCount; ++i)
        if (kFormats[i].doubleBuffer == doubleBuffer) return i + 1;
    return 1;
}

BOOL SetPixelFormat(HDC dc, int format, const PIXELFORMATDESCRIPTOR*) {
    DWORD error = 0;
    if (detail::injectedFailure("SetPixelFormat", &error)) return 0;
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    DeviceContext* context = findLocked(r, dc);
    if (context == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    const int current = formatLocked(r, *context);
    // A set format can be set again only to the same value. For example, a window at format 1
    // rejects format 2 with ERROR_INVALID_PIXEL_FORMAT, even through a fresh GetDC handle.
    if (format < 1 || format > kFormatCount || (current != 0 && current != format)) {
        SetLastError(ERROR_INVALID_PIXEL_FORMAT);
        return 0;
    }
    if (context->window == nullptr)
        context->ownFormat = format;
    else
        r.windowFormats[context->window] = format;
    return 1;
}

int GetPixelFormat(HDC dc) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const DeviceContext* context = findLocked(r, dc);
    if (context == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return formatLocked(r, *context);
}

BOOL SwapBuffers(HDC dc) {
    DWORD error = 0;
    if (detail::injectedFailure("SwapBuffers", &error)) return 0;
    detail::DeviceContextInfo info{};
    // An unknown handle fails here with ERROR_INVALID_HANDLE already set by describeDeviceContext.
    if (!detail::describeDeviceContext(dc, &info)) return 0;
    if (info.pixelFormat == 0) {
        SetLastError(ERROR_INVALID_PIXEL_FORMAT);
        return 0;
    }
    // Without the OpenGL library nothing can have drawn, so there is nothing to present.
    const auto* d = driver.load(std::memory_order_acquire);
    // With no driver the swap succeeds. With a driver, the result is whatever its swapBuffers
    // returns.
    return d == nullptr || d->swapBuffers(dc) ? 1 : 0;
}

bool detail::describeDeviceContext(HDC dc, DeviceContextInfo* info) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const DeviceContext* context = findLocked(r, dc);
    if (context == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    *info = {context->window, context->width, context->height, formatLocked(r, *context)};
    return true;
}

void detail::setOpenGlDriver(const OpenGlDriver* d) { driver.store(d, std::memory_order_release); }

detail::OpenGlContextState detail::openGlContextState(HGLRC context) {
    // Without the OpenGL library no context exists.
    const auto* d = driver.load(std::memory_order_acquire);
    // With no driver installed, every handle is reported Gone.
    return d != nullptr ? d->contextState(context) : OpenGlContextState::Gone;
}

void detail::holdOpenGlContext(bool held) {
    if (const auto* d = driver.load(std::memory_order_acquire)) d->holdContext(held);
}

void detail::deleteInOpenGlContext(HGLRC context, const OpenGlObject* objects, std::size_t count,
                                   const OpenGlGroupMark* group) {
    // Without the OpenGL library no context exists, and its objects went with it.
    if (const auto* d = driver.load(std::memory_order_acquire)) d->deleteObjects(context, objects, count, group);
}

bool detail::currentOpenGlContextDestroyed() {
    const auto* d = driver.load(std::memory_order_acquire);
    return d != nullptr && d->currentDestroyed();
}

bool detail::openGlInjectedFailure(const char* call, DWORD* error) { return injectedFailure(call, error); }

// Counts handles from GetDC that have not been released yet. Window formats left behind after
// ReleaseDC are not counted.
std::size_t testing::liveDeviceContextCount() {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.contexts.size();
}

}  // namespace win32
