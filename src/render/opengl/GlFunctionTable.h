/*
 * Lists every OpenGL and WGL entry point once, as an X-macro, and expands that list into an id per
 * function whose last enumerator, Count, sizes the table's two per-function arrays. Each id
 * therefore indexes exactly one atomic address slot and one atomic call counter. The single table
 * is reached through instance(); its constructor is private and copying is deleted, so every
 * caller shares the same slots and counts. A caller resolves a name with lookUp and caches the
 * address in the function's slot, where a null slot means nothing was stored yet. While counting
 * is on, noteCall adds one to the function's counter, and calls and stateQueries read the counts
 * back.
 */
#pragma once
// The process-wide table behind the entry points of GlFunctions.h: the system OpenGL library, loaded once by
// its Windows path and never freed, its wglGetProcAddress, and one slot per entry point that holds the
// function's address once it was found.

#include "platform/Modules.h"
#include "render/opengl/GlFunctions.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Zirk::GL {

// Every function of GlFunctions.h: X(result type, name, parameter list, argument list).
#define ZIRK_GL_FUNCTIONS(X)                                                                                  \
    X(const GLubyte*, glGetString, (GLenum name), (name))                                                     \
    X(const GLubyte*, glGetStringi, (GLenum name, GLuint index), (name, index))                               \
    X(void, glGetIntegerv, (GLenum name, GLint* data), (name, data))                                          \
    X(void, glDebugMessageCallback, (GLDEBUGPROC callback, const void* userParam), (callback, userParam))      \
    X(void, glEnable, (GLenum cap), (cap))                                                                    \
    X(void, glDisable, (GLenum cap), (cap))                                                                   \
    X(GLboolean, glIsEnabled, (GLenum cap), (cap))                                                            \
    X(void, glBlendFunc, (GLenum sfactor, GLenum dfactor), (sfactor, dfactor))                                \
    X(void, glViewport, (GLint x, GLint y, GLsizei width, GLsizei height), (x, y, width, height))              \
    X(void, glClearColor, (GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha), (red, green, blue, alpha)) \
    X(void, glClear, (GLbitfield mask), (mask))                                                               \
    X(GLenum, glGetError, (), ())                                                                             \
    X(void, glGetBooleanv, (GLenum name, GLboolean* data), (name, data))                                      \
    X(void, glGetBooleani_v, (GLenum name, GLuint index, GLboolean* data), (name, index, data))               \
    X(void, glGetIntegeri_v, (GLenum name, GLuint index, GLint* data), (name, index, data))                   \
    X(void, glEnablei, (GLenum cap, GLuint index), (cap, index))                                              \
    X(void, glDisablei, (GLenum cap, GLuint index), (cap, index))                                             \
    X(GLboolean, glIsEnabledi, (GLenum cap, GLuint index), (cap, index))                                      \
    X(void, glColorMask, (GLboolean red, GLboolean green, GLboolean blue, GLboolean alpha),                    \
      (red, green, blue, alpha))                                                                              \
    X(void, glColorMaski, (GLuint index, GLboolean red, GLboolean green, GLboolean blue, GLboolean alpha),    \
      (index, red, green, blue, alpha))                                                                       \
    X(void, glPolygonMode, (GLenum face, GLenum mode), (face, mode))                                          \
    X(void, glBlendFuncSeparate, (GLenum srcRgb, GLenum dstRgb, GLenum srcAlpha, GLenum dstAlpha),            \
      (srcRgb, dstRgb, srcAlpha, dstAlpha))                                                                   \
    X(void, glBlendFuncSeparatei,                                                                             \
      (GLuint buffer, GLenum srcRgb, GLenum dstRgb, GLenum srcAlpha, GLenum dstAlpha),                        \
      (buffer, srcRgb, dstRgb, srcAlpha, dstAlpha))                                                           \
    X(void, glBlendEquationSeparate, (GLenum modeRgb, GLenum modeAlpha), (modeRgb, modeAlpha))                \
    X(void, glBlendEquationSeparatei, (GLuint buffer, GLenum modeRgb, GLenum modeAlpha),                      \
      (buffer, modeRgb, modeAlpha))                                                                           \
    X(void, glBlendEquation, (GLenum mode), (mode))                                                           \
    X(void, glBlendEquationi, (GLuint buffer, GLenum mode), (buffer, mode))                                   \
    X(void, glGetFloati_v, (GLenum name, GLuint index, GLfloat* data), (name, index, data))                   \
    X(void, glClipControl, (GLenum origin, GLenum depth), (origin, depth))                                    \
    X(void, glViewportIndexedf, (GLuint index, GLfloat x, GLfloat y, GLfloat w, GLfloat h), (index, x, y, w, h)) \
    X(void, glGenQueries, (GLsizei n, GLuint* ids), (n, ids))                                                 \
    X(void, glCreateQueries, (GLenum target, GLsizei n, GLuint* ids), (target, n, ids))                       \
    X(void, glDeleteQueries, (GLsizei n, const GLuint* ids), (n, ids))                                        \
    X(void, glBeginQuery, (GLenum target, GLuint id), (target, id))                                           \
    X(void, glEndQuery, (GLenum target), (target))                                                            \
    X(void, glGetQueryiv, (GLenum target, GLenum name, GLint* params), (target, name, params))                \
    X(void, glBeginConditionalRender, (GLuint id, GLenum mode), (id, mode))                                   \
    X(void, glEndConditionalRender, (), ())                                                                   \
    X(GLuint, glCreateShader, (GLenum type), (type))                                                          \
    X(void, glShaderSource, (GLuint shader, GLsizei count, const GLchar* const* strings, const GLint* lengths), \
      (shader, count, strings, lengths))                                                                      \
    X(void, glCompileShader, (GLuint shader), (shader))                                                       \
    X(void, glGetShaderiv, (GLuint shader, GLenum name, GLint* params), (shader, name, params))               \
    X(void, glGetShaderInfoLog, (GLuint shader, GLsizei bufSize, GLsizei* length, GLchar* infoLog),          \
      (shader, bufSize, length, infoLog))                                                                     \
    X(void, glGetShaderSource, (GLuint shader, GLsizei bufSize, GLsizei* length, GLchar* source),            \
      (shader, bufSize, length, source))                                                                      \
    X(GLuint, glCreateProgram, (), ())                                                                        \
    X(void, glAttachShader, (GLuint program, GLuint shader), (program, shader))                               \
    X(void, glBindAttribLocation, (GLuint program, GLuint index, const GLchar* name), (program, index, name)) \
    X(void, glBindFragDataLocation, (GLuint program, GLuint color, const GLchar* name), (program, color, name)) \
    X(void, glLinkProgram, (GLuint program), (program))                                                       \
    X(void, glGetProgramiv, (GLuint program, GLenum name, GLint* params), (program, name, params))            \
    X(void, glGetProgramInfoLog, (GLuint program, GLsizei bufSize, GLsizei* length, GLchar* infoLog),       \
      (program, bufSize, length, infoLog))                                                                    \
    X(GLint, glGetUniformLocation, (GLuint program, const GLchar* name), (program, name))                    \
    X(void, glUseProgram, (GLuint program), (program))                                                        \
    X(void, glDeleteShader, (GLuint shader), (shader))                                                        \
    X(void, glDeleteProgram, (GLuint program), (program))                                                     \
    X(void, glUniformMatrix4fv, (GLint location, GLsizei count, GLboolean transpose, const GLfloat* value),  \
      (location, count, transpose, value))                                                                    \
    X(void, glUniform4f, (GLint location, GLfloat v0, GLfloat v1, GLfloat v2, GLfloat v3),                   \
      (location, v0, v1, v2, v3))                                                                             \
    X(void, glUniform2f, (GLint location, GLfloat v0, GLfloat v1), (location, v0, v1))                        \
    X(void, glUniform1i, (GLint location, GLint v0), (location, v0))                                          \
    X(void, glGenVertexArrays, (GLsizei n, GLuint* arrays), (n, arrays))                                      \
    X(void, glBindVertexArray, (GLuint array), (array))                                                       \
    X(void, glGenBuffers, (GLsizei n, GLuint* buffers), (n, buffers))                                         \
    X(void, glBindBuffer, (GLenum target, GLuint buffer), (target, buffer))                                   \
    X(void, glBufferData, (GLenum target, GLsizeiptr size, const void* data, GLenum usage),                  \
      (target, size, data, usage))                                                                            \
    X(void, glEnableVertexAttribArray, (GLuint index), (index))                                               \
    X(void, glVertexAttribPointer,                                                                            \
      (GLuint index, GLint size, GLenum type, GLboolean normalized, GLsizei stride, const void* pointer),     \
      (index, size, type, normalized, stride, pointer))                                                       \
    X(void, glDrawElements, (GLenum mode, GLsizei count, GLenum type, const void* indices),                   \
      (mode, count, type, indices))                                                                           \
    X(void, glDeleteBuffers, (GLsizei n, const GLuint* buffers), (n, buffers))                                \
    X(void, glDeleteVertexArrays, (GLsizei n, const GLuint* arrays), (n, arrays))                             \
    X(void, glGenTextures, (GLsizei n, GLuint* textures), (n, textures))                                      \
    X(void, glBindTexture, (GLenum target, GLuint texture), (target, texture))                                \
    X(void, glTexParameteri, (GLenum target, GLenum name, GLint param), (target, name, param))                \
    X(void, glPixelStorei, (GLenum name, GLint param), (name, param))                                         \
    X(void, glTexImage2D,                                                                                     \
      (GLenum target, GLint level, GLint internalformat, GLsizei width, GLsizei height, GLint border,         \
       GLenum format, GLenum type, const void* pixels),                                                       \
      (target, level, internalformat, width, height, border, format, type, pixels))                           \
    X(void, glCompressedTexImage2D,                                                                           \
      (GLenum target, GLint level, GLenum internalformat, GLsizei width, GLsizei height, GLint border,        \
       GLsizei imageSize, const void* data),                                                                  \
      (target, level, internalformat, width, height, border, imageSize, data))                                \
    X(void, glGetTexLevelParameteriv, (GLenum target, GLint level, GLenum name, GLint* params),              \
      (target, level, name, params))                                                                          \
    X(GLboolean, glIsTexture, (GLuint texture), (texture))                                                    \
    X(void, glDeleteTextures, (GLsizei n, const GLuint* textures), (n, textures))                             \
    X(void, glGenSamplers, (GLsizei n, GLuint* samplers), (n, samplers))                                      \
    X(void, glBindSampler, (GLuint unit, GLuint sampler), (unit, sampler))                                    \
    X(void, glSamplerParameteri, (GLuint sampler, GLenum name, GLint param), (sampler, name, param))          \
    X(void, glDeleteSamplers, (GLsizei n, const GLuint* samplers), (n, samplers))                             \
    X(GLboolean, glIsSampler, (GLuint sampler), (sampler))                                                    \
    X(void, glObjectLabel, (GLenum identifier, GLuint name, GLsizei length, const GLchar* label),             \
      (identifier, name, length, label))                                                                      \
    X(void, glGetObjectLabel, (GLenum identifier, GLuint name, GLsizei size, GLsizei* length, GLchar* label), \
      (identifier, name, size, length, label))                                                                \
    X(void, glGenFramebuffers, (GLsizei n, GLuint* framebuffers), (n, framebuffers))                          \
    X(void, glBindFramebuffer, (GLenum target, GLuint framebuffer), (target, framebuffer))                    \
    X(void, glFramebufferTexture2D,                                                                           \
      (GLenum target, GLenum attachment, GLenum textarget, GLuint texture, GLint level),                      \
      (target, attachment, textarget, texture, level))                                                        \
    X(GLenum, glCheckFramebufferStatus, (GLenum target), (target))                                            \
    X(GLboolean, glIsFramebuffer, (GLuint framebuffer), (framebuffer))                                        \
    X(void, glDeleteFramebuffers, (GLsizei n, const GLuint* framebuffers), (n, framebuffers))                 \
    X(GLsync, glFenceSync, (GLenum condition, GLbitfield flags), (condition, flags))                          \
    X(GLenum, glClientWaitSync, (GLsync sync, GLbitfield flags, GLuint64 timeout), (sync, flags, timeout))    \
    X(void, glDeleteSync, (GLsync sync), (sync))                                                              \
    X(win32::HGLRC, wglCreateContext, (win32::HDC dc), (dc))                                                  \
    X(win32::BOOL, wglMakeCurrent, (win32::HDC dc, win32::HGLRC context), (dc, context))                      \
    X(win32::BOOL, wglDeleteContext, (win32::HGLRC context), (context))                                       \
    X(win32::HGLRC, wglGetCurrentContext, (), ())                                                             \
    X(const char*, wglGetExtensionsStringEXT, (), ())                                                         \
    X(win32::HANDLE, wglDXOpenDeviceNV, (void* dxDevice), (dxDevice))                                         \
    X(win32::BOOL, wglDXCloseDeviceNV, (win32::HANDLE device), (device))                                      \
    X(win32::HANDLE, wglDXRegisterObjectNV,                                                                   \
      (win32::HANDLE device, void* dxObject, GLuint name, GLenum type, GLenum access),                        \
      (device, dxObject, name, type, access))                                                                 \
    X(win32::BOOL, wglDXUnregisterObjectNV, (win32::HANDLE device, win32::HANDLE object), (device, object))   \
    X(win32::BOOL, wglDXLockObjectsNV, (win32::HANDLE device, GLint count, win32::HANDLE* objects),          \
      (device, count, objects))                                                                               \
    X(win32::BOOL, wglDXUnlockObjectsNV, (win32::HANDLE device, GLint count, win32::HANDLE* objects),        \
      (device, count, objects))

// Each list entry becomes one enumerator named after its function, in list order: glGetString is
// 0, glGetStringi is 1, glGetIntegerv is 2, and so on, and Count equals the number of entries.
// Adding an entry anywhere in the list adds an id, grows both arrays by one and shifts the value
// of every id after it, so the ids only have meaning within one build.
enum class GlFunctionId : std::size_t {
// Keeps only the name and drops the result type, parameter list and argument list. The trailing
// comma after each name lets Count follow the last expanded entry with no special case.
#define ZIRK_GL_FUNCTION_ID(result, name, params, args) name,
    // Expands the full list, so the enumerators stay in step with every other expansion of
    // ZIRK_GL_FUNCTIONS.
    ZIRK_GL_FUNCTIONS(ZIRK_GL_FUNCTION_ID)
#undef ZIRK_GL_FUNCTION_ID
        Count
};

// One instance for the whole process. The private constructor and the deleted copy operations mean
// it can be reached only through instance().
class GlFunctionTable {
public:
    // Built by the first caller, on any thread, with or without a current context; never destroyed.
    static GlFunctionTable& instance();

    // Null when the library could not be loaded or has no wglGetProcAddress.
    win32::HMODULE library() const { return library_; }
    // The function's address by the library's wglGetProcAddress, else by its exports; null when neither has it.
    win32::FARPROC lookUp(const char* name) const;
    // Returns the function's cache cell itself, not a copy, so a store made through it is seen by
    // every later caller on any thread. The id must be a function id: Count, or any value cast
    // past it, would index beyond the array, because nothing here checks the range. A null value
    // means no address was stored for that function yet, not that the function is missing.
    std::atomic<win32::FARPROC>& slot(GlFunctionId id) { return slots_[static_cast<std::size_t>(id)]; }

    // Calls counted per function while counting is on (for tests and benchmarks; off until turned on).
    // Turning it on starts every count at 0 again; turned off, the counts stay to be read.
    void countCalls(bool on);
    // Does nothing while counting is off, so a call made in that state costs one relaxed load.
    void noteCall(GlFunctionId id) {
        // Relaxed ordering is enough because a count publishes no other data and is read only as a
        // number. A call made on another thread just as counting turns on may or may not be
        // counted. For example, three glClear calls made after countCalls(true) returns leave
        // calls(glClear) at 3.
        if (counting_.load(std::memory_order_relaxed))
            counts_[static_cast<std::size_t>(id)].fetch_add(1, std::memory_order_relaxed);
    }
    // Reads the counter whatever the counting state is. While counting is on, other threads can
    // still raise the value after it is read. Once counting is off, the value stays fixed until
    // the next countCalls(true) sets it back to 0.
    std::uint64_t calls(GlFunctionId id) const { return counts_[static_cast<std::size_t>(id)].load(); }
    // The counted calls that answer from the context's state (glGet*, glIs*, glCheckFramebufferStatus): each
    // waits until a driver that runs GL on a thread of its own has done everything queued before it.
    std::uint64_t stateQueries() const;
    // Static, so it depends only on the id and not on any state of the table. Per the comment
    // above stateQueries, it separates the queries that answer from the context's state from the
    // other counted functions.
    static bool isStateQuery(GlFunctionId id);
    // Static like isStateQuery, so it takes only an id and needs no instance of the table.
    static const char* nameOf(GlFunctionId id);

    // Copying is deleted. Because no move operations are declared either, the table cannot be
    // moved, so nothing can make a second set of slots and counters that would drift apart from
    // the shared one.
    GlFunctionTable(const GlFunctionTable&) = delete;
    // Assignment is deleted for the same reason, and the atomic arrays could not be assigned in
    // any case.
    GlFunctionTable& operator=(const GlFunctionTable&) = delete;

private:
    // Private, so only members, that is instance(), can build the table, and each lookup and
    // cached address comes from the single construction.
    GlFunctionTable();

    using WglGetProcAddress = win32::FARPROC (*)(const char*);
    // Filled in by the constructor, never reset afterwards, and never freed, so an address found
    // through it stays valid while the process runs.
    win32::HMODULE library_ = nullptr;
    // Matches the library's own wglGetProcAddress, which takes a function name and returns its
    // address or null. lookUp tries this first and falls back to the library's exports only when
    // this gives nothing.
    WglGetProcAddress wglGetProcAddress_ = nullptr;
    // The braces zero-initialize every slot to a null address, so nothing is found until a caller
    // stores one. There is one slot for each id from 0 to Count minus 1.
    std::atomic<win32::FARPROC> slots_[static_cast<std::size_t>(GlFunctionId::Count)] = {};
    // Off from construction onward, so noteCall adds nothing until countCalls(true) turns counting
    // on.
    std::atomic<bool> counting_{false};
    // Every counter starts at 0, one for each id, so calls returns 0 for any function until
    // counting has been turned on and that function has been called.
    std::atomic<std::uint64_t> counts_[static_cast<std::size_t>(GlFunctionId::Count)] = {};
};

}  // namespace Zirk::GL
