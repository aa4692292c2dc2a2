#pragma once
// The renderer's OpenGL and WGL entry points. The renderer never links the system's OpenGL library: each
// function here resolves its address the first time it is called, through the library's wglGetProcAddress
// and then its exports, and keeps it for every later call. A function that cannot be called throws
// "Unable to invoke <name>: <why>".
//
// Types and constants come from <GL/glcorearb.h>, which declares no functions unless asked to; the names
// below live in Zirk::GL so they never meet a system declaration of the same name.

#include "platform/Win32Types.h"

#include <GL/glcorearb.h>

namespace Zirk::GL {

// Context start-up, state, clearing, drawing.
const GLubyte* glGetString(GLenum name);
const GLubyte* glGetStringi(GLenum name, GLuint index);
void glGetIntegerv(GLenum name, GLint* data);
void glDebugMessageCallback(GLDEBUGPROC callback, const void* userParam);
void glEnable(GLenum cap);
void glDisable(GLenum cap);
GLboolean glIsEnabled(GLenum cap);
void glBlendFunc(GLenum sfactor, GLenum dfactor);
void glViewport(GLint x, GLint y, GLsizei width, GLsizei height);
void glClearColor(GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha);
void glClear(GLbitfield mask);
GLenum glGetError();

// The state that decides what a draw writes into a colour attachment (the indexed forms are GL 3.0, the
// indexed blend functions GL 4.0, clip control GL 4.5), and the conditional rendering the back end can only
// detect.
void glGetBooleanv(GLenum name, GLboolean* data);
void glGetBooleani_v(GLenum name, GLuint index, GLboolean* data);
void glGetIntegeri_v(GLenum name, GLuint index, GLint* data);
void glEnablei(GLenum cap, GLuint index);
void glDisablei(GLenum cap, GLuint index);
GLboolean glIsEnabledi(GLenum cap, GLuint index);
void glColorMask(GLboolean red, GLboolean green, GLboolean blue, GLboolean alpha);
void glColorMaski(GLuint index, GLboolean red, GLboolean green, GLboolean blue, GLboolean alpha);
void glPolygonMode(GLenum face, GLenum mode);
void glBlendFuncSeparate(GLenum srcRgb, GLenum dstRgb, GLenum srcAlpha, GLenum dstAlpha);
void glBlendFuncSeparatei(GLuint buffer, GLenum srcRgb, GLenum dstRgb, GLenum srcAlpha, GLenum dstAlpha);
void glBlendEquationSeparate(GLenum modeRgb, GLenum modeAlpha);
void glBlendEquationSeparatei(GLuint buffer, GLenum modeRgb, GLenum modeAlpha);
// Colour and alpha alike: the only calls that take the advanced equations (GL_KHR_blend_equation_advanced).
void glBlendEquation(GLenum mode);
void glBlendEquationi(GLuint buffer, GLenum mode);
// Viewport 0 at the precision the context keeps it.
void glGetFloati_v(GLenum name, GLuint index, GLfloat* data);
void glClipControl(GLenum origin, GLenum depth);
void glViewportIndexedf(GLuint index, GLfloat x, GLfloat y, GLfloat w, GLfloat h);
void glGenQueries(GLsizei n, GLuint* ids);
// A query object of `target` that exists before it is first begun (GL 4.5 or GL_ARB_direct_state_access).
void glCreateQueries(GLenum target, GLsizei n, GLuint* ids);
void glDeleteQueries(GLsizei n, const GLuint* ids);
void glBeginQuery(GLenum target, GLuint id);
void glEndQuery(GLenum target);
void glGetQueryiv(GLenum target, GLenum name, GLint* params);
void glBeginConditionalRender(GLuint id, GLenum mode);
void glEndConditionalRender();

// Shader programs and uniforms.
GLuint glCreateShader(GLenum type);
void glShaderSource(GLuint shader, GLsizei count, const GLchar* const* strings, const GLint* lengths);
void glCompileShader(GLuint shader);
void glGetShaderiv(GLuint shader, GLenum name, GLint* params);
void glGetShaderInfoLog(GLuint shader, GLsizei bufSize, GLsizei* length, GLchar* infoLog);
void glGetShaderSource(GLuint shader, GLsizei bufSize, GLsizei* length, GLchar* source);
GLuint glCreateProgram();
void glAttachShader(GLuint program, GLuint shader);
void glBindAttribLocation(GLuint program, GLuint index, const GLchar* name);
void glBindFragDataLocation(GLuint program, GLuint color, const GLchar* name);
void glLinkProgram(GLuint program);
void glGetProgramiv(GLuint program, GLenum name, GLint* params);
void glGetProgramInfoLog(GLuint program, GLsizei bufSize, GLsizei* length, GLchar* infoLog);
GLint glGetUniformLocation(GLuint program, const GLchar* name);
void glUseProgram(GLuint program);
void glDeleteShader(GLuint shader);
void glDeleteProgram(GLuint program);
void glUniformMatrix4fv(GLint location, GLsizei count, GLboolean transpose, const GLfloat* value);
void glUniform4f(GLint location, GLfloat v0, GLfloat v1, GLfloat v2, GLfloat v3);
void glUniform2f(GLint location, GLfloat v0, GLfloat v1);
// Points a sampler at the texture unit its texture was bound on.
void glUniform1i(GLint location, GLint v0);

// Meshes.
void glGenVertexArrays(GLsizei n, GLuint* arrays);
void glBindVertexArray(GLuint array);
void glGenBuffers(GLsizei n, GLuint* buffers);
void glBindBuffer(GLenum target, GLuint buffer);
void glBufferData(GLenum target, GLsizeiptr size, const void* data, GLenum usage);
void glEnableVertexAttribArray(GLuint index);
void glVertexAttribPointer(GLuint index, GLint size, GLenum type, GLboolean normalized, GLsizei stride,
                           const void* pointer);
void glDrawElements(GLenum mode, GLsizei count, GLenum type, const void* indices);
void glDeleteBuffers(GLsizei n, const GLuint* buffers);
void glDeleteVertexArrays(GLsizei n, const GLuint* arrays);

// Textures.
void glGenTextures(GLsizei n, GLuint* textures);
void glBindTexture(GLenum target, GLuint texture);
void glTexParameteri(GLenum target, GLenum name, GLint param);
void glPixelStorei(GLenum name, GLint param);
void glTexImage2D(GLenum target, GLint level, GLint internalformat, GLsizei width, GLsizei height, GLint border,
                  GLenum format, GLenum type, const void* pixels);
void glCompressedTexImage2D(GLenum target, GLint level, GLenum internalformat, GLsizei width, GLsizei height,
                            GLint border, GLsizei imageSize, const void* data);
void glGetTexLevelParameteriv(GLenum target, GLint level, GLenum name, GLint* params);
GLboolean glIsTexture(GLuint texture);
void glDeleteTextures(GLsizei n, const GLuint* textures);

// Sampler objects (GL 3.3 or GL_ARB_sampler_objects).
void glGenSamplers(GLsizei n, GLuint* samplers);
void glBindSampler(GLuint unit, GLuint sampler);
void glSamplerParameteri(GLuint sampler, GLenum name, GLint param);
void glDeleteSamplers(GLsizei n, const GLuint* samplers);
GLboolean glIsSampler(GLuint sampler);
void glObjectLabel(GLenum identifier, GLuint name, GLsizei length, const GLchar* label);
void glGetObjectLabel(GLenum identifier, GLuint name, GLsizei size, GLsizei* length, GLchar* label);

// Framebuffers.
void glGenFramebuffers(GLsizei n, GLuint* framebuffers);
void glBindFramebuffer(GLenum target, GLuint framebuffer);
void glFramebufferTexture2D(GLenum target, GLenum attachment, GLenum textarget, GLuint texture, GLint level);
GLenum glCheckFramebufferStatus(GLenum target);
GLboolean glIsFramebuffer(GLuint framebuffer);
void glDeleteFramebuffers(GLsizei n, const GLuint* framebuffers);

// Fences.
GLsync glFenceSync(GLenum condition, GLbitfield flags);
GLenum glClientWaitSync(GLsync sync, GLbitfield flags, GLuint64 timeout);
void glDeleteSync(GLsync sync);

// WGL: the back end's own context, and Direct3D 11 textures shared with GL (WGL_NV_DX_interop2).
win32::HGLRC wglCreateContext(win32::HDC dc);
win32::BOOL wglMakeCurrent(win32::HDC dc, win32::HGLRC context);
win32::BOOL wglDeleteContext(win32::HGLRC context);
win32::HGLRC wglGetCurrentContext();
const char* wglGetExtensionsStringEXT();
win32::HANDLE wglDXOpenDeviceNV(void* dxDevice);
win32::BOOL wglDXCloseDeviceNV(win32::HANDLE device);
win32::HANDLE wglDXRegisterObjectNV(win32::HANDLE device, void* dxObject, GLuint name, GLenum type, GLenum access);
win32::BOOL wglDXUnregisterObjectNV(win32::HANDLE device, win32::HANDLE object);
win32::BOOL wglDXLockObjectsNV(win32::HANDLE device, GLint count, win32::HANDLE* objects);
win32::BOOL wglDXUnlockObjectsNV(win32::HANDLE device, GLint count, win32::HANDLE* objects);
// Looks the six interop functions up now, under the current context: wglGetProcAddress answers only under
// one, and an interop object may be released when the application's context is gone. Throws as they would.
void resolveDxInterop();

}  // namespace Zirk::GL
