#pragma once
// The WGL_NV_DX_interop2 functions of the system OpenGL library: not exports, but what wglGetProcAddress
// answers for their names under a current context while the extension is listed (see
// testing::setDxInteropAdvertised). They share textures of the software Direct3D 11 device with OpenGL by
// copying: a lock copies the Direct3D texture into the OpenGL one, an unlock copies it back (docs/platform.md,
// "Direct3D and OpenGL interop"). Every failure answers null or 0 with a Windows last error, listed below.
// Each function can be made to fail by testing::failNextCalls with its own name.

#include "platform/Win32Types.h"

namespace win32 {

constexpr unsigned WGL_ACCESS_READ_ONLY_NV = 0;      // the lock copies in, the unlock copies nothing back
constexpr unsigned WGL_ACCESS_READ_WRITE_NV = 1;     // the lock copies in, the unlock copies back
constexpr unsigned WGL_ACCESS_WRITE_DISCARD_NV = 2;  // the lock copies nothing in, the unlock copies back

// A new handle for a device of the software Direct3D 11 stand-in (any of its interfaces), holding a reference
// to it until closed. Null with ERROR_NOT_SUPPORTED for anything else.
using WglDxOpenDevice = HANDLE (*)(void* dxDevice);

// ERROR_INVALID_HANDLE for an unknown handle; ERROR_BUSY while objects are still registered on it.
using WglDxCloseDevice = BOOL (*)(HANDLE device);

// Registers a 2D texture of the device as the OpenGL texture `name` of the context current on the calling
// thread (which does every later copy), giving that texture level-0 storage of the Direct3D texture's size
// (GL_RGBA8) and leaving the caller's bindings and pixel-store state as they were. Holds a reference to the
// Direct3D texture until unregistered. Null with:
//  ERROR_INVALID_HANDLE  unknown device handle, or no context current on the calling thread;
//  ERROR_INVALID_DATA    `name` is no 2D texture of the current context, or `access` is none of the three;
//  ERROR_NOT_SUPPORTED   `type` is not GL_TEXTURE_2D (renderbuffers and buffers are not shared), or the
//                        texture is not one 8-bit RGBA or BGRA format, or is multisampled;
//  ERROR_OPEN_FAILED     `dxObject` is not a 2D texture of the software device, or not one of this device;
//  ERROR_NOT_ENOUGH_MEMORY  OpenGL could not give the storage.
using WglDxRegisterObject = HANDLE (*)(HANDLE device, void* dxObject, unsigned name, unsigned type,
                                       unsigned access);

// ERROR_INVALID_HANDLE for an unknown device or object handle; ERROR_INVALID_DATA for an object of another
// device; ERROR_BUSY while the object is locked.
using WglDxUnregisterObject = BOOL (*)(HANDLE device, HANDLE object);

// Locks all objects or none. Each is marked locked by another API on the Direct3D side and, unless
// write-discard, its Direct3D texture is copied into the OpenGL texture (row 0 to row 0). The copies run in
// the registering context: directly when it is current on the calling thread; when it is current on no
// thread, it is made current here without a surface for them and the thread's own context and surfaces are
// given back. Fails with:
//  ERROR_INVALID_HANDLE     unknown device handle;   ERROR_INVALID_PARAMETER  count < 0, or no array;
//  ERROR_INVALID_DATA       an object unknown or registered on another device;
//  ERROR_BUSY               an object already locked (or listed twice), or its registering context is
//                           current on another thread;
//  ERROR_LOCK_FAILED        a shared texture was cut short by a peer, or its context is gone.
using WglDxLockObjects = BOOL (*)(HANDLE device, int count, HANDLE* objects);

// Unlocks: unless read-only, each OpenGL texture is copied back into its Direct3D texture, then the mark is
// cleared. Errors as for the lock, with ERROR_NOT_LOCKED for an object that is not locked; then none is
// unlocked, as when a registering context is current on another thread (ERROR_BUSY, nothing copied). When
// a copy itself fails (ERROR_LOCK_FAILED: a shared texture cut short, or the context gone) the pixels are
// lost and every object is unlocked all the same.
using WglDxUnlockObjects = BOOL (*)(HANDLE device, int count, HANDLE* objects);

}  // namespace win32
