#pragma once
// The OpenGL 1.0 and 1.1 functions that the system OpenGL library exports, each forwarded to Mesa:
// ZIRK_GL_EXPORT(result type, name, parameter list, argument list). Types come from <GL/glcorearb.h>.
// Later functions are not exported; a caller reaches them through wglGetProcAddress, as on Windows.

#define ZIRK_GL_EXPORTS(X)                                                                                   \
    X(void, glAccum, (GLenum op, GLfloat value), (op, value))                                                \
    X(void, glAlphaFunc, (GLenum func, GLfloat ref), (func, ref))                                            \
    X(void, glBegin, (GLenum mode), (mode))                                                                  \
    X(void, glBindTexture, (GLenum target, GLuint texture), (target, texture))                               \
    X(void, glBlendFunc, (GLenum sfactor, GLenum dfactor), (sfactor, dfactor))                               \
    X(void, glCallList, (GLuint list), (list))                                                               \
    X(void, glClear, (GLbitfield mask), (mask))                                                              \
    X(void, glClearColor, (GLfloat r, GLfloat g, GLfloat b, GLfloat a), (r, g, b, a))                        \
    X(void, glClearDepth, (GLdouble depth), (depth))                                                         \
    X(void, glClearStencil, (GLint s), (s))                                                                  \
    X(void, glColor4f, (GLfloat r, GLfloat g, GLfloat b, GLfloat a), (r, g, b, a))                           \
    X(void, glColor4ub, (GLubyte r, GLubyte g, GLubyte b, GLubyte a), (r, g, b, a))                          \
    X(void, glColorMask, (GLboolean r, GLboolean g, GLboolean b, GLboolean a), (r, g, b, a))                 \
    X(void, glCopyTexImage2D,                                                                                \
      (GLenum target, GLint level, GLenum internalformat, GLint x, GLint y, GLsizei width, GLsizei height,   \
       GLint border),                                                                                        \
      (target, level, internalformat, x, y, width, height, border))                                          \
    X(void, glCopyTexSubImage2D,                                                                             \
      (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLint x, GLint y, GLsizei width,            \
       GLsizei height),                                                                                      \
      (target, level, xoffset, yoffset, x, y, width, height))                                                 \
    X(void, glCullFace, (GLenum mode), (mode))                                                               \
    X(void, glDeleteLists, (GLuint list, GLsizei range), (list, range))                                      \
    X(void, glDeleteTextures, (GLsizei n, const GLuint* textures), (n, textures))                            \
    X(void, glDepthFunc, (GLenum func), (func))                                                              \
    X(void, glDepthMask, (GLboolean flag), (flag))                                                           \
    X(void, glDepthRange, (GLdouble nearVal, GLdouble farVal), (nearVal, farVal))                            \
    X(void, glDisable, (GLenum cap), (cap))                                                                  \
    X(void, glDrawArrays, (GLenum mode, GLint first, GLsizei count), (mode, first, count))                   \
    X(void, glDrawBuffer, (GLenum buf), (buf))                                                               \
    X(void, glDrawElements, (GLenum mode, GLsizei count, GLenum type, const void* indices),                  \
      (mode, count, type, indices))                                                                          \
    X(void, glEnable, (GLenum cap), (cap))                                                                   \
    X(void, glEnd, (), ())                                                                                   \
    X(void, glEndList, (), ())                                                                               \
    X(void, glFinish, (), ())                                                                                \
    X(void, glFlush, (), ())                                                                                 \
    X(void, glFrontFace, (GLenum mode), (mode))                                                              \
    X(GLuint, glGenLists, (GLsizei range), (range))                                                          \
    X(void, glGenTextures, (GLsizei n, GLuint* textures), (n, textures))                                     \
    X(void, glGetBooleanv, (GLenum pname, GLboolean* data), (pname, data))                                   \
    X(void, glGetDoublev, (GLenum pname, GLdouble* data), (pname, data))                                     \
    X(GLenum, glGetError, (), ())                                                                            \
    X(void, glGetFloatv, (GLenum pname, GLfloat* data), (pname, data))                                       \
    X(void, glGetIntegerv, (GLenum pname, GLint* data), (pname, data))                                       \
    X(void, glGetPointerv, (GLenum pname, void** params), (pname, params))                                  \
    X(const GLubyte*, glGetString, (GLenum name), (name))                                                    \
    X(void, glGetTexImage, (GLenum target, GLint level, GLenum format, GLenum type, void* pixels),           \
      (target, level, format, type, pixels))                                                                 \
    X(void, glGetTexLevelParameterfv, (GLenum target, GLint level, GLenum pname, GLfloat* params),           \
      (target, level, pname, params))                                                                        \
    X(void, glGetTexLevelParameteriv, (GLenum target, GLint level, GLenum pname, GLint* params),             \
      (target, level, pname, params))                                                                        \
    X(void, glGetTexParameterfv, (GLenum target, GLenum pname, GLfloat* params), (target, pname, params))    \
    X(void, glGetTexParameteriv, (GLenum target, GLenum pname, GLint* params), (target, pname, params))      \
    X(void, glHint, (GLenum target, GLenum mode), (target, mode))                                            \
    X(GLboolean, glIsEnabled, (GLenum cap), (cap))                                                           \
    X(GLboolean, glIsList, (GLuint list), (list))                                                            \
    X(GLboolean, glIsTexture, (GLuint texture), (texture))                                                   \
    X(void, glLineWidth, (GLfloat width), (width))                                                           \
    X(void, glLoadIdentity, (), ())                                                                          \
    X(void, glLoadMatrixf, (const GLfloat* m), (m))                                                          \
    X(void, glLogicOp, (GLenum opcode), (opcode))                                                            \
    X(void, glMatrixMode, (GLenum mode), (mode))                                                             \
    X(void, glNewList, (GLuint list, GLenum mode), (list, mode))                                             \
    X(void, glOrtho,                                                                                         \
      (GLdouble left, GLdouble right, GLdouble bottom, GLdouble top, GLdouble zNear, GLdouble zFar),         \
      (left, right, bottom, top, zNear, zFar))                                                               \
    X(void, glPixelStorei, (GLenum pname, GLint param), (pname, param))                                      \
    X(void, glPointSize, (GLfloat size), (size))                                                             \
    X(void, glPolygonMode, (GLenum face, GLenum mode), (face, mode))                                         \
    X(void, glPolygonOffset, (GLfloat factor, GLfloat units), (factor, units))                               \
    X(void, glPopAttrib, (), ())                                                                             \
    X(void, glPopMatrix, (), ())                                                                             \
    X(void, glPushAttrib, (GLbitfield mask), (mask))                                                         \
    X(void, glPushMatrix, (), ())                                                                            \
    X(void, glReadBuffer, (GLenum src), (src))                                                               \
    X(void, glReadPixels,                                                                                    \
      (GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type, void* pixels),           \
      (x, y, width, height, format, type, pixels))                                                           \
    X(void, glScissor, (GLint x, GLint y, GLsizei width, GLsizei height), (x, y, width, height))             \
    X(void, glStencilFunc, (GLenum func, GLint ref, GLuint mask), (func, ref, mask))                         \
    X(void, glStencilMask, (GLuint mask), (mask))                                                            \
    X(void, glStencilOp, (GLenum fail, GLenum zfail, GLenum zpass), (fail, zfail, zpass))                    \
    X(void, glTexCoord2f, (GLfloat s, GLfloat t), (s, t))                                                    \
    X(void, glTexImage1D,                                                                                    \
      (GLenum target, GLint level, GLint internalformat, GLsizei width, GLint border, GLenum format,         \
       GLenum type, const void* pixels),                                                                     \
      (target, level, internalformat, width, border, format, type, pixels))                                  \
    X(void, glTexImage2D,                                                                                    \
      (GLenum target, GLint level, GLint internalformat, GLsizei width, GLsizei height, GLint border,        \
       GLenum format, GLenum type, const void* pixels),                                                      \
      (target, level, internalformat, width, height, border, format, type, pixels))                          \
    X(void, glTexParameterf, (GLenum target, GLenum pname, GLfloat param), (target, pname, param))           \
    X(void, glTexParameterfv, (GLenum target, GLenum pname, const GLfloat* params), (target, pname, params))  \
    X(void, glTexParameteri, (GLenum target, GLenum pname, GLint param), (target, pname, param))             \
    X(void, glTexParameteriv, (GLenum target, GLenum pname, const GLint* params), (target, pname, params))    \
    X(void, glTexSubImage2D,                                                                                 \
      (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width, GLsizei height,              \
       GLenum format, GLenum type, const void* pixels),                                                      \
      (target, level, xoffset, yoffset, width, height, format, type, pixels))                                \
    X(void, glVertex2f, (GLfloat x, GLfloat y), (x, y))                                                      \
    X(void, glVertex3f, (GLfloat x, GLfloat y, GLfloat z), (x, y, z))                                        \
    X(void, glViewport, (GLint x, GLint y, GLsizei width, GLsizei height), (x, y, width, height))
