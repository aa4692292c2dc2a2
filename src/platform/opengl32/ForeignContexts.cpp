#include "ForeignContexts.h"

#include "Symbols.h"
#include "WglContexts.h"

#include "platform/Forks.h"
#include "platform/Kernel.h"

#include <EGL/egl.h>
#include <GL/glcorearb.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <list>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <vector>

namespace win32::opengl32 {
namespace {

// GLX's types as its functions take them: a display and a context are pointers, a drawable an X id.
using GlxDisplay = void*;
using GlxContext = void*;
using GlxDrawable = unsigned long;

enum class Api { Egl, Glx };

// The records of one kind are kept up to this many; the least recently seen goes first.
constexpr std::size_t kMaxRecords = 64;
// The batches of objects left to be deleted are kept up to this many; the oldest goes first.
constexpr std::size_t kMaxLeftBatches = 64;
// The contexts a batch remembers as found outside its share group.
constexpr std::size_t kMaxOutsideGroup = 16;

struct ForeignContext {
    Api api = Api::Egl;
    void* display = nullptr;
    void* context = nullptr;
    // Never given to another record, so that a handle kept by a caller never denotes a later context.
    HGLRC handle = nullptr;
    // What the interop left in the context when it first registered an object there: a vertex array under a
    // label no other context has. A context made later at the same address lacks it, even one in the
    // destroyed one's share group. 0: nothing left.
    GLuint marker = 0;
    unsigned serial = 0;
};

// Objects a library left to be deleted in an application's context when it is next current here (or now,
// where it is current nowhere), and those of them its share group keeps in any context of that group.
struct LeftBatch {
    HGLRC context = nullptr;  // the context all of them are deleted in; null once it is gone
    detail::OpenGlGroupMark group;  // sampler 0: none, or its objects already deleted in the group
    std::vector<detail::OpenGlObject> objects;
    // Contexts found without the group's mark; a handle is never given to another context, so each is looked
    // at once.
    std::vector<HGLRC> outsideGroup;
};

struct ForeignDc {
    Api api;
    void* display;
    std::uintptr_t draw;  // EGLSurface or GLX drawable
    std::uintptr_t read;
};

// The process's EGL, the same library instance the application calls; looked up while it is loaded.
struct Egl {
    EGLContext (*getCurrentContext)() = nullptr;
    EGLDisplay (*getCurrentDisplay)() = nullptr;
    EGLSurface (*getCurrentSurface)(EGLint) = nullptr;
    EGLBoolean (*makeCurrent)(EGLDisplay, EGLSurface, EGLSurface, EGLContext) = nullptr;
    EGLBoolean (*queryContext)(EGLDisplay, EGLContext, EGLint, EGLint*) = nullptr;
    EGLBoolean (*querySurface)(EGLDisplay, EGLSurface, EGLint, EGLint*) = nullptr;
    bool usable = false;
};

struct Glx {
    GlxContext (*getCurrentContext)() = nullptr;
    GlxDisplay (*getCurrentDisplay)() = nullptr;
    GlxDrawable (*getCurrentDrawable)() = nullptr;
    GlxDrawable (*getCurrentReadDrawable)() = nullptr;
    int (*makeContextCurrent)(GlxDisplay, GlxDrawable, GlxDrawable, GlxContext) = nullptr;
    bool usable = false;
};

// Held around the loader's look for an API's library.
std::mutex& loaderMutex() {
    static auto* mutex = new std::mutex;  // never destroyed, like the records
    return *mutex;
}

const bool loaderTakesPartInForks =
    detail::takePartInForks({detail::ForkOrder::OpenGlLoader, &loaderMutex(), true});

// Bound once the application has loaded the library: a process that never loads it has no context of
// that API. The handle taken keeps the library loaded from then on.
template <class Api, class Bind>
const Api& loaded(const char* soname, Bind bind) {
    static Api* api = nullptr;
    std::lock_guard<std::mutex> lock(loaderMutex());
    if (api != nullptr) return *api;
    static const Api none;
    void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (library == nullptr) return none;
    auto* bound = new Api;  // never destroyed: contexts may be asked about during exit
    bound->usable = bind(library, *bound);
    api = bound;
    return *api;
}

const Egl& egl() {
    return loaded<Egl>("libEGL.so.1", [](void* l, Egl& e) {
        return bindSymbol(l, "eglGetCurrentContext", e.getCurrentContext) &&
               bindSymbol(l, "eglGetCurrentDisplay", e.getCurrentDisplay) &&
               bindSymbol(l, "eglGetCurrentSurface", e.getCurrentSurface) &&
               bindSymbol(l, "eglMakeCurrent", e.makeCurrent) && bindSymbol(l, "eglQueryContext", e.queryContext) &&
               bindSymbol(l, "eglQuerySurface", e.querySurface);
    });
}

const Glx& glx() {
    return loaded<Glx>("libGLX.so.0", [](void* l, Glx& g) {
        return bindSymbol(l, "glXGetCurrentContext", g.getCurrentContext) &&
               bindSymbol(l, "glXGetCurrentDisplay", g.getCurrentDisplay) &&
               bindSymbol(l, "glXGetCurrentDrawable", g.getCurrentDrawable) &&
               bindSymbol(l, "glXGetCurrentReadDrawable", g.getCurrentReadDrawable) &&
               bindSymbol(l, "glXMakeContextCurrent", g.makeContextCurrent);
    });
}

// The OpenGL functions of the markers, Mesa's (the dispatcher's, so for a context of either API).
struct MarkerGl {
    PFNGLGENVERTEXARRAYSPROC genVertexArrays;
    PFNGLBINDVERTEXARRAYPROC bindVertexArray;
    PFNGLDELETEVERTEXARRAYSPROC deleteVertexArrays;
    StateQuery<PFNGLISVERTEXARRAYPROC> isVertexArray;
    StateQuery<PFNGLGETINTEGERVPROC> getIntegerv;
    PFNGLOBJECTLABELPROC objectLabel;
    StateQuery<PFNGLGETOBJECTLABELPROC> getObjectLabel;
    bool complete;
};

const MarkerGl& markerGl() {
    static const MarkerGl functions = [] {
        MarkerGl f{};
        f.genVertexArrays = reinterpret_cast<PFNGLGENVERTEXARRAYSPROC>(mesaGlFunction("glGenVertexArrays"));
        f.bindVertexArray = reinterpret_cast<PFNGLBINDVERTEXARRAYPROC>(mesaGlFunction("glBindVertexArray"));
        f.deleteVertexArrays = reinterpret_cast<PFNGLDELETEVERTEXARRAYSPROC>(mesaGlFunction("glDeleteVertexArrays"));
        f.isVertexArray = reinterpret_cast<PFNGLISVERTEXARRAYPROC>(mesaGlFunction("glIsVertexArray"));
        f.getIntegerv = reinterpret_cast<PFNGLGETINTEGERVPROC>(mesaGlFunction("glGetIntegerv"));
        f.objectLabel = reinterpret_cast<PFNGLOBJECTLABELPROC>(mesaGlFunction("glObjectLabel"));
        f.getObjectLabel = reinterpret_cast<PFNGLGETOBJECTLABELPROC>(mesaGlFunction("glGetObjectLabel"));
        f.complete = f.genVertexArrays && f.bindVertexArray && f.deleteVertexArrays && f.isVertexArray &&
                     f.getIntegerv && f.objectLabel && f.getObjectLabel;
        return f;
    }();
    return functions;
}

struct MarkerLabel {
    char text[48];
    explicit MarkerLabel(unsigned serial) { std::snprintf(text, sizeof text, "zirk_opengl32 interop %u", serial); }
};

// With the record's context current: whether the context holds the record's marker (a record without one:
// yes), which no context made later at the same address does, not even one that shares the destroyed one's
// objects: a vertex array is a container object, never shared. Reads only, so no OpenGL error is raised.
bool holdsMarker(const ForeignContext& c) {
    if (c.marker == 0) return true;
    const MarkerGl& g = markerGl();
    if (!g.complete || !g.isVertexArray(c.marker)) return false;
    char text[sizeof MarkerLabel::text] = {};
    GLsizei length = 0;
    g.getObjectLabel(GL_VERTEX_ARRAY, c.marker, sizeof text, &length, text);
    return std::strcmp(text, MarkerLabel(c.serial).text) == 0;
}

// holdsMarker for the record of the context current on the calling thread, looked at once a hold.
bool currentHoldsMarker(const ForeignContext& c) {
    ContextHold& hold = contextHold();
    if (hold.depth > 0 && hold.marked == c.handle) return true;
    const bool marked = holdsMarker(c);
    if (marked && hold.depth > 0 && c.marker != 0) hold.marked = c.handle;
    return marked;
}

// The OpenGL functions that delete objects left in a context, Mesa's.
struct DeleteGl {
    PFNGLDELETETEXTURESPROC deleteTextures;
    PFNGLDELETEBUFFERSPROC deleteBuffers;
    PFNGLDELETEFRAMEBUFFERSPROC deleteFramebuffers;
    PFNGLDELETEVERTEXARRAYSPROC deleteVertexArrays;
    PFNGLDELETESHADERPROC deleteShader;
    StateQuery<PFNGLISSHADERPROC> isShader;
    PFNGLDELETEPROGRAMPROC deleteProgram;
    StateQuery<PFNGLISPROGRAMPROC> isProgram;
    PFNGLDELETESAMPLERSPROC deleteSamplers;
    PFNGLDELETEQUERIESPROC deleteQueries;
    PFNGLDELETESYNCPROC deleteSync;
    StateQuery<PFNGLISSYNCPROC> isSync;
    // What tells an object of a share group's mark.
    StateQuery<PFNGLISSAMPLERPROC> isSampler;
    StateQuery<PFNGLISFRAMEBUFFERPROC> isFramebuffer;
    StateQuery<PFNGLGETOBJECTLABELPROC> getObjectLabel;
};

const DeleteGl& deleteGl() {
    static const DeleteGl functions = [] {
        DeleteGl f{};
        const auto bind = [](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(mesaGlFunction(name));
        };
        bind(f.deleteTextures, "glDeleteTextures");
        bind(f.deleteBuffers, "glDeleteBuffers");
        bind(f.deleteFramebuffers, "glDeleteFramebuffers");
        bind(f.deleteVertexArrays, "glDeleteVertexArrays");
        bind(f.deleteShader, "glDeleteShader");
        f.isShader = reinterpret_cast<PFNGLISSHADERPROC>(mesaGlFunction("glIsShader"));
        bind(f.deleteProgram, "glDeleteProgram");
        f.isProgram = reinterpret_cast<PFNGLISPROGRAMPROC>(mesaGlFunction("glIsProgram"));
        bind(f.deleteSamplers, "glDeleteSamplers");
        bind(f.deleteQueries, "glDeleteQueries");
        bind(f.deleteSync, "glDeleteSync");
        f.isSync = reinterpret_cast<PFNGLISSYNCPROC>(mesaGlFunction("glIsSync"));
        f.isSampler = reinterpret_cast<PFNGLISSAMPLERPROC>(mesaGlFunction("glIsSampler"));
        f.isFramebuffer = reinterpret_cast<PFNGLISFRAMEBUFFERPROC>(mesaGlFunction("glIsFramebuffer"));
        f.getObjectLabel = reinterpret_cast<PFNGLGETOBJECTLABELPROC>(mesaGlFunction("glGetObjectLabel"));
        return f;
    }();
    return functions;
}

// Deletes the object in the context current on the calling thread (a program, a shader or a sync object only
// where it still is one there).
void deleteInCurrent(const detail::OpenGlObject& object) {
    using Kind = detail::OpenGlObjectKind;
    const DeleteGl& g = deleteGl();
    const auto name = static_cast<GLuint>(object.name);
    switch (object.kind) {
        case Kind::Texture:
            if (g.deleteTextures) g.deleteTextures(1, &name);
            break;
        case Kind::Buffer:
            if (g.deleteBuffers) g.deleteBuffers(1, &name);
            break;
        case Kind::Framebuffer:
            if (g.deleteFramebuffers) g.deleteFramebuffers(1, &name);
            break;
        case Kind::VertexArray:
            if (g.deleteVertexArrays) g.deleteVertexArrays(1, &name);
            break;
        // These refuse a name that is none of theirs with an error; the others ignore it.
        case Kind::Shader:
            if (g.deleteShader && g.isShader && g.isShader(name)) g.deleteShader(name);
            break;
        case Kind::Program:
            if (g.deleteProgram && g.isProgram && g.isProgram(name)) g.deleteProgram(name);
            break;
        case Kind::Sampler:
            if (g.deleteSamplers) g.deleteSamplers(1, &name);
            break;
        case Kind::Query:
            if (g.deleteQueries) g.deleteQueries(1, &name);
            break;
        case Kind::Sync: {
            const auto sync = reinterpret_cast<GLsync>(static_cast<std::uintptr_t>(object.name));
            if (g.deleteSync && g.isSync && g.isSync(sync)) g.deleteSync(sync);
            break;
        }
    }
}

void deleteInCurrent(const std::vector<detail::OpenGlObject>& objects) {
    for (const auto& object : objects) deleteInCurrent(object);
}

// Whether a share group keeps objects of the kind for its other contexts once the context that made them is
// gone: framebuffers only where the driver shares them, which their label tells.
bool groupKeeps(detail::OpenGlObjectKind kind) {
    using Kind = detail::OpenGlObjectKind;
    return kind != Kind::VertexArray && kind != Kind::Query;
}

// With a context current on the calling thread: whether it holds a sampler or framebuffer of that name under
// the label. Reads only, so no OpenGL error is raised.
bool currentHoldsLabelled(GLenum identifier, GLuint name, const char* label) {
    const DeleteGl& g = deleteGl();
    if (name == 0 || !g.isSampler || !g.isFramebuffer || !g.getObjectLabel) return false;
    if ((identifier == GL_SAMPLER ? g.isSampler(name) : g.isFramebuffer(name)) != GL_TRUE) return false;
    char text[sizeof detail::OpenGlGroupMark::label] = {};
    GLsizei length = 0;
    g.getObjectLabel(identifier, name, static_cast<GLsizei>(sizeof text), &length, text);
    return std::strncmp(text, label, sizeof text) == 0;
}

// Records live in lists, most recently seen first; a device-context record's address is its handle.
struct Records {
    std::mutex mutex;
    std::list<ForeignContext> contexts;
    std::list<ForeignDc> dcs;
    std::list<LeftBatch> left;  // oldest first
};

Records& records() {
    static auto* r = new Records;  // never destroyed: handles may be used during exit
    return *r;
}

// Held around calls of the driver and of the interop's tables.
const bool recordsTakePartInForks =
    detail::takePartInForks({detail::ForkOrder::OpenGlForeignContexts, &records().mutex, true});

ForeignDc* findDc(std::list<ForeignDc>& list, const void* handle) {
    for (ForeignDc& record : list)
        if (&record == handle) return &record;
    return nullptr;
}

std::list<ForeignContext>::iterator findContext(std::list<ForeignContext>& list, HGLRC handle) {
    return std::find_if(list.begin(), list.end(), [handle](const ForeignContext& c) { return c.handle == handle; });
}

ForeignContext* contextRecord(std::list<ForeignContext>& list, HGLRC handle) {
    const auto found = findContext(list, handle);
    return found == list.end() ? nullptr : &*found;
}

// The record equal to `wanted`, moved to the front, or a new one there; the oldest beyond the bound goes.
template <class Record, class Same, class Dropped>
Record* remember(std::list<Record>& list, const Record& wanted, Same same, Dropped dropped) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (!same(*it, wanted)) continue;
        list.splice(list.begin(), list, it);
        return &list.front();
    }
    list.push_front(wanted);
    while (list.size() > kMaxRecords) {
        dropped(list.back());
        list.pop_back();
    }
    return &list.front();
}

// Under the records' lock.
void keepLeft(Records& r, LeftBatch batch) {
    if (batch.objects.empty()) return;
    r.left.push_back(std::move(batch));
    while (r.left.size() > kMaxLeftBatches) r.left.pop_front();
}

// Under the records' lock. What was left for a context that is gone, or that is no longer told apart from a
// later one: what only the context held went with it; what its share group keeps waits for a context of the
// group, where a mark tells it.
void leftContextGone(Records& r, HGLRC context) {
    for (auto it = r.left.begin(); it != r.left.end();) {
        if (it->context != context) {
            ++it;
            continue;
        }
        auto& objects = it->objects;
        objects.erase(std::remove_if(objects.begin(), objects.end(),
                                     [](const detail::OpenGlObject& o) { return !groupKeeps(o.kind); }),
                      objects.end());
        it->context = nullptr;
        it = it->group.sampler == 0 || objects.empty() ? r.left.erase(it) : std::next(it);
    }
}

// Under the records' lock, with the context of `current` (a record's handle) current on the calling thread:
// what was left for it is deleted; then, of what waits for a share group whose mark the context holds, what
// the group keeps (framebuffers only where they carry the mark's label; the mark's sampler last). A batch
// whose context is gone goes with that. Each batch looks at a context once for its mark.
void deleteLeftInCurrent(Records& r, HGLRC current) {
    for (auto it = r.left.begin(); it != r.left.end();) {
        LeftBatch& batch = *it;
        if (batch.context == current) {
            deleteInCurrent(batch.objects);
            it = r.left.erase(it);
            continue;
        }
        ++it;
        if (batch.group.sampler == 0 ||
            std::find(batch.outsideGroup.begin(), batch.outsideGroup.end(), current) != batch.outsideGroup.end())
            continue;
        if (!currentHoldsLabelled(GL_SAMPLER, batch.group.sampler, batch.group.label)) {
            if (batch.outsideGroup.size() == kMaxOutsideGroup) batch.outsideGroup.erase(batch.outsideGroup.begin());
            batch.outsideGroup.push_back(current);
            continue;
        }
        const detail::OpenGlObject mark{detail::OpenGlObjectKind::Sampler, batch.group.sampler};
        std::vector<detail::OpenGlObject> kept;
        for (const auto& object : batch.objects) {
            if (object.kind == mark.kind && object.name == mark.name) continue;  // last
            const bool inTheGroup =
                object.kind == detail::OpenGlObjectKind::Framebuffer
                    ? currentHoldsLabelled(GL_FRAMEBUFFER, static_cast<GLuint>(object.name), batch.group.label)
                    : groupKeeps(object.kind);
            if (inTheGroup)
                deleteInCurrent(object);
            else
                kept.push_back(object);
        }
        deleteInCurrent(mark);
        batch.group = detail::OpenGlGroupMark{};
        batch.objects = std::move(kept);
        if (batch.context == nullptr || batch.objects.empty()) it = r.left.erase(std::prev(it));
    }
}

// Under the records' lock. A record of a context that is gone goes, with what the interop kept for it.
std::list<ForeignContext>::iterator dropContext(Records& r, std::list<ForeignContext>::iterator record) {
    forgetInteropContext(record->handle);
    leftContextGone(r, record->handle);
    return r.contexts.erase(record);
}

// Whether EGL still has the context, or the surface (no surface: yes); a destroyed one stays current where it
// is until it is released, but EGL no longer answers for it.
bool eglContextLive(const Egl& e, EGLDisplay display, EGLContext context) {
    EGLint ignored = 0;
    return e.queryContext(display, context, EGL_CONFIG_ID, &ignored) == EGL_TRUE;
}

bool eglSurfaceLive(const Egl& e, EGLDisplay display, EGLSurface surface) {
    EGLint ignored = 0;
    return surface == EGL_NO_SURFACE || e.querySurface(display, surface, EGL_CONFIG_ID, &ignored) == EGL_TRUE;
}

// Under the records' lock. EGL records of destroyed contexts and surfaces go.
void dropDestroyedEgl(Records& r, const Egl& e) {
    for (auto it = r.contexts.begin(); it != r.contexts.end();) {
        if (it->api == Api::Egl && !eglContextLive(e, it->display, it->context))
            it = dropContext(r, it);
        else
            ++it;
    }
    const auto live = [&](void* display, std::uintptr_t surface) {
        return eglSurfaceLive(e, display, reinterpret_cast<EGLSurface>(surface));
    };
    for (auto it = r.dcs.begin(); it != r.dcs.end();) {
        if (it->api == Api::Egl && (!live(it->display, it->draw) || !live(it->display, it->read)))
            it = r.dcs.erase(it);
        else
            ++it;
    }
}

HGLRC rememberCurrent(Api api, void* display, void* context, std::uintptr_t draw, std::uintptr_t read, HDC* dc) {
    auto& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (api == Api::Egl) dropDestroyedEgl(r, egl());
    const auto same = [](const ForeignContext& a, const ForeignContext& b) {
        return a.api == b.api && a.display == b.display && a.context == b.context;
    };
    ForeignContext wanted;
    wanted.api = api;
    wanted.display = display;
    wanted.context = context;
    // A record whose marker the context lacks was of a context destroyed before this one was made there.
    const auto known = std::find_if(r.contexts.begin(), r.contexts.end(),
                                    [&](const ForeignContext& c) { return same(c, wanted); });
    if (known != r.contexts.end() && !currentHoldsMarker(*known)) dropContext(r, known);
    ForeignContext* record = remember(r.contexts, wanted, same, [&r](ForeignContext& old) {
        forgetInteropContext(old.handle);
        leftContextGone(r, old.handle);
    });
    if (record->handle == nullptr) record->handle = newContextHandle();
    // The context is the one the objects were made in (a later one at its address lost the record above).
    if (!r.left.empty()) deleteLeftInCurrent(r, record->handle);
    ForeignDc* surfaces = remember(
        r.dcs, ForeignDc{api, display, draw, read},
        [](const ForeignDc& a, const ForeignDc& b) {
            return std::tie(a.api, a.display, a.draw, a.read) == std::tie(b.api, b.display, b.draw, b.read);
        },
        [](ForeignDc&) {});
    if (dc != nullptr) *dc = reinterpret_cast<HDC>(surfaces);
    return record->handle;
}

bool releaseGlx(const Glx& g) {
    if (!g.usable || g.getCurrentContext() == nullptr) return true;
    return g.makeContextCurrent(g.getCurrentDisplay(), 0, 0, nullptr) != 0;
}

bool releaseEgl(const Egl& e) {
    if (!e.usable || e.getCurrentContext() == EGL_NO_CONTEXT) return true;
    return e.makeCurrent(e.getCurrentDisplay(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) == EGL_TRUE;
}

// Under the records' lock, for an EGL record whose context is not current on the calling thread: runs
// `work` with a context at its address that is current nowhere made current on the calling thread, without a
// surface, and gives the thread back exactly the context and surfaces it had. False, without the work, where
// that cannot be done: a GLX record (a destroyed GLX context must not be made current), a context current on
// another thread (EGL refuses it), or a thread that could not be given back what it has (saveForSwitch).
template <class Work>
bool runWhereCurrentNowhere(const Egl& e, const ForeignContext& c, Work work) {
    if (c.api != Api::Egl || !e.usable) return false;
    SavedCurrent saved;
    if (!saveForSwitch(saved)) return false;
    const bool made = e.makeCurrent(c.display, EGL_NO_SURFACE, EGL_NO_SURFACE, c.context) == EGL_TRUE;
    if (made) work();
    // A thread that cannot be given its context back is left with none, never with the one looked at.
    if (!restoreSaved(saved)) releaseEgl(e);
    return made;
}

// Under the records' lock, for an EGL record whose context is not current on the calling thread: whether a
// context at its address that is current nowhere lacks its marker (runWhereCurrentNowhere). False where that
// cannot be told.
bool lacksMarkerWhereCurrentNowhere(const Egl& e, const ForeignContext& c) {
    if (c.marker == 0) return false;
    bool lacks = false;
    runWhereCurrentNowhere(e, c, [&] { lacks = !holdsMarker(c); });
    return lacks;
}

bool isCurrentHere(const Egl& e, const ForeignContext& c) {
    return c.api == Api::Egl ? e.usable && e.getCurrentContext() == c.context
                             : glx().usable && glx().getCurrentContext() == c.context;
}

// Whether the EGL context current on the calling thread was destroyed while current.
bool destroyedWhileCurrent(const Egl& e, EGLContext context) {
    return !eglContextLive(e, e.getCurrentDisplay(), context);
}

}  // namespace

HGLRC currentForeignContext(HDC* dc, bool (*ownEgl)(void* eglContext)) {
    if (dc != nullptr) *dc = nullptr;
    const Egl& e = egl();
    if (e.usable) {
        const EGLContext context = e.getCurrentContext();
        if (context != EGL_NO_CONTEXT && !ownEgl(context)) {
            // Nothing made in it would last: taken for none, so that no handle (and no object) is made for it.
            if (destroyedWhileCurrent(e, context)) return nullptr;
            const auto draw = reinterpret_cast<std::uintptr_t>(e.getCurrentSurface(EGL_DRAW));
            const auto read = reinterpret_cast<std::uintptr_t>(e.getCurrentSurface(EGL_READ));
            return rememberCurrent(Api::Egl, e.getCurrentDisplay(), context, draw, read, dc);
        }
    }
    const Glx& g = glx();
    if (g.usable) {
        const GlxContext context = g.getCurrentContext();
        if (context != nullptr)
            return rememberCurrent(Api::Glx, g.getCurrentDisplay(), context, g.getCurrentDrawable(),
                                   g.getCurrentReadDrawable(), dc);
    }
    return nullptr;
}

bool isForeignContext(HGLRC context) {
    auto& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    return contextRecord(r.contexts, context) != nullptr;
}

bool isForeignDc(HDC dc) {
    auto& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    return findDc(r.dcs, dc) != nullptr;
}

ForeignState foreignContextState(HGLRC context) {
    auto& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (contextRecord(r.contexts, context) == nullptr) return ForeignState::None;
    const Egl& e = egl();
    if (e.usable) dropDestroyedEgl(r, e);
    const auto record = findContext(r.contexts, context);
    if (record == r.contexts.end()) return ForeignState::Gone;
    const bool current = isCurrentHere(e, *record);
    if (current ? currentHoldsMarker(*record) : !lacksMarkerWhereCurrentNowhere(e, *record))
        return current ? ForeignState::Current : ForeignState::Elsewhere;
    dropContext(r, record);
    return ForeignState::Gone;
}

bool currentForeignContextDestroyed(bool (*ownEgl)(void* eglContext)) {
    const Egl& e = egl();
    if (!e.usable) return false;
    const EGLContext context = e.getCurrentContext();
    return context != EGL_NO_CONTEXT && !ownEgl(context) && destroyedWhileCurrent(e, context);
}

void deleteInForeignContext(HGLRC context, const detail::OpenGlObject* objects, std::size_t count,
                            const detail::OpenGlGroupMark* group) {
    auto& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    LeftBatch batch;
    batch.context = context;
    batch.objects.assign(objects, objects + count);
    if (group != nullptr) batch.group = *group;
    const Egl& e = egl();
    if (e.usable) dropDestroyedEgl(r, e);
    auto record = findContext(r.contexts, context);
    bool deleted = false;
    bool lacksMarker = false;
    if (record != r.contexts.end()) {
        // Looked at afresh where the context was made current for the moment: a hold's look is of the thread's own.
        const auto deleteHere = [&](bool currentHere) {
            if (currentHere ? !currentHoldsMarker(*record) : !holdsMarker(*record)) {
                lacksMarker = true;
                return;
            }
            deleteInCurrent(batch.objects);
            deleted = true;
            if (!r.left.empty()) deleteLeftInCurrent(r, record->handle);
        };
        if (isCurrentHere(e, *record))
            deleteHere(true);
        else
            runWhereCurrentNowhere(e, *record, [&] { deleteHere(false); });  // else kept for its next time here
        if (lacksMarker) dropContext(r, record);
    }
    if (deleted) return;
    keepLeft(r, std::move(batch));
    // A context gone, or unknown: only what its share group keeps waits, for a context of the group.
    if (record == r.contexts.end() || lacksMarker) leftContextGone(r, context);
}

bool markForeignContext(HGLRC context) {
    static unsigned lastSerial = 0;  // under the records' lock
    auto& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    ForeignContext* record = contextRecord(r.contexts, context);
    if (record == nullptr) return false;
    if (record->marker != 0) return true;
    const MarkerGl& g = markerGl();
    if (!g.complete) return false;
    GLuint array = 0;
    g.genVertexArrays(1, &array);
    if (array == 0) return false;
    // A vertex array exists once bound; the application's binding is put back at once.
    GLint bound = -1;
    g.getIntegerv(GL_VERTEX_ARRAY_BINDING, &bound);
    g.bindVertexArray(array);
    g.bindVertexArray(bound > 0 ? static_cast<GLuint>(bound) : 0);
    record->marker = array;
    record->serial = ++lastSerial;
    g.objectLabel(GL_VERTEX_ARRAY, array, -1, MarkerLabel(record->serial).text);
    if (currentHoldsMarker(*record)) return true;
    g.deleteVertexArrays(1, &array);  // a context without labels: it cannot be told from a later one
    record->marker = 0;
    return false;
}

bool makeForeignCurrent(HDC dc, HGLRC context) {
    ForeignContext target{};
    ForeignDc surfaces{};
    {
        auto& r = records();
        std::lock_guard<std::mutex> lock(r.mutex);
        const ForeignContext* record = contextRecord(r.contexts, context);
        const ForeignDc* dcRecord = findDc(r.dcs, dc);
        if (record == nullptr || dcRecord == nullptr || dcRecord->api != record->api ||
            dcRecord->display != record->display) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        target = *record;
        surfaces = *dcRecord;
    }
    const Egl& e = egl();
    const Glx& g = glx();
    bool made = false;
    if (target.api == Api::Egl) {
        made = e.usable && releaseGlx(g) &&
               e.makeCurrent(target.display, reinterpret_cast<EGLSurface>(surfaces.draw),
                             reinterpret_cast<EGLSurface>(surfaces.read), target.context) == EGL_TRUE;
    } else {
        made = g.usable && releaseEgl(e) &&
               g.makeContextCurrent(target.display, surfaces.draw, surfaces.read, target.context) != 0;
    }
    if (!made) SetLastError(ERROR_GEN_FAILURE);
    return made;
}

void releaseForeignCurrent() {
    releaseEgl(egl());
    releaseGlx(glx());
}

bool saveForSwitch(SavedCurrent& saved) {
    saved = SavedCurrent{};
    const Glx& g = glx();
    if (g.usable && g.getCurrentContext() != nullptr) return false;
    const Egl& e = egl();
    if (!e.usable || e.getCurrentContext() == EGL_NO_CONTEXT) return true;
    saved.eglDisplay = e.getCurrentDisplay();
    saved.eglDraw = e.getCurrentSurface(EGL_DRAW);
    saved.eglRead = e.getCurrentSurface(EGL_READ);
    saved.eglContext = e.getCurrentContext();
    return eglContextLive(e, saved.eglDisplay, saved.eglContext) &&
           eglSurfaceLive(e, saved.eglDisplay, saved.eglDraw) && eglSurfaceLive(e, saved.eglDisplay, saved.eglRead);
}

bool restoreSaved(const SavedCurrent& saved) {
    const Egl& e = egl();
    if (saved.eglContext != nullptr) return e.makeCurrent(saved.eglDisplay, saved.eglDraw, saved.eglRead, saved.eglContext) == EGL_TRUE;
    return releaseEgl(e);
}

}  // namespace win32::opengl32
