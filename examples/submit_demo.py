"""Submits frames drawn with OpenGL to the compositor through the Python module ulum.

Creates a headset and a compositor, waits until the compositor is ready and creates a base layer. Makes an
OpenGL context as a Windows application does (GetDC, ChoosePixelFormat and SetPixelFormat, then
wglCreateContext and wglMakeCurrent of the system OpenGL library) and one texture per eye at the layer's
resolution. Then, for each frame, it waits for the render pose, draws a background and a square moving
across it into each eye's texture (other colours and another path per eye), submits both eyes, and prints
what the compositor received, frame numbers and the CRC-32 of each eye's pixels, beside the CRC-32 of
what it drew. Finally it destroys the compositor and the headset. It exits with 1 when anything fails or
a checksum differs.

    python3 examples/submit_demo.py <report> [frames]

<report> is a file (a pipe) carrying the fake compositor's report (zirk_fake_compositor --report): the
line of each frame it received. The module must be importable, and the library's configuration must name
the fake runtime service and the fake compositor; scripts/run-submit-demo.sh does all of that. OpenGL is
drawn with Debian's python3-opengl on its EGL platform, where the context made through the system OpenGL
library's stand-in is current.
"""
import ctypes
import os
import select
import struct
import sys
import time
import zlib

os.environ.setdefault("PYOPENGL_PLATFORM", "egl")

import ulum  # noqa: E402  (loads the platform library that the Windows calls below come from)
from OpenGL import GL  # noqa: E402

OK = ulum.ErrorCode.None_
# Only a broken peer keeps the example waiting this long for a line or for readiness.
PATIENCE_SECONDS = 30.0
# DXGI_FORMAT numbers of the shared textures whose bytes the fake compositor checksums.
DXGI_FORMAT_R8G8B8A8 = (27, 28, 29)  # typeless, unorm, unorm sRGB
DXGI_FORMAT_B8G8R8A8 = (87, 90, 91)  # unorm, typeless, unorm sRGB


class Failure(Exception):
    pass


def check(what, code):
    if code != OK:
        raise Failure("%s failed: %s (%d)" % (what, code, int(code)))


# --- The Windows calls an OpenGL application makes, from the platform library's stand-ins

class Windows(object):
    """GetDC, ChoosePixelFormat, SetPixelFormat, ReleaseDC, LoadLibraryW and GetProcAddress of the platform
    library, and the WGL functions of the system OpenGL library, loaded by its Windows path as Windows
    loads opengl32.dll. The platform library is the one the module loaded: asking for it by name gives
    that copy, so the OpenGL library, its contexts and its device contexts are those the compositor client
    sees. Its stand-ins keep their C++ names (namespace win32)."""

    SYMBOLS = {
        "GetDC": ("_ZN5win325GetDCEPNS_6HWND__E", ctypes.c_void_p, [ctypes.c_void_p]),
        "ReleaseDC": ("_ZN5win329ReleaseDCEPNS_6HWND__EPNS_5HDC__E", ctypes.c_int, [ctypes.c_void_p, ctypes.c_void_p]),
        "ChoosePixelFormat": ("_ZN5win3217ChoosePixelFormatEPNS_5HDC__EPKNS_21PIXELFORMATDESCRIPTORE", ctypes.c_int,
                              [ctypes.c_void_p, ctypes.c_void_p]),
        "SetPixelFormat": ("_ZN5win3214SetPixelFormatEPNS_5HDC__EiPKNS_21PIXELFORMATDESCRIPTORE", ctypes.c_int32,
                           [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]),
        "GetLastError": ("_ZN5win3212GetLastErrorEv", ctypes.c_uint32, []),
        "LoadLibraryW": ("_ZN5win3212LoadLibraryWEPKDs", ctypes.c_void_p, [ctypes.c_char_p]),
        "GetProcAddress": ("_ZN5win3214GetProcAddressEPvPKc", ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_char_p]),
        "FreeLibrary": ("_ZN5win3211FreeLibraryEPv", ctypes.c_int32, [ctypes.c_void_p]),
    }
    WGL = {
        "wglCreateContext": (ctypes.c_void_p, [ctypes.c_void_p]),
        "wglDeleteContext": (ctypes.c_int32, [ctypes.c_void_p]),
        "wglMakeCurrent": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_void_p]),
        "wglGetCurrentContext": (ctypes.c_void_p, []),
    }
    PFD_DRAW_TO_WINDOW, PFD_SUPPORT_OPENGL, PFD_DOUBLEBUFFER = 0x4, 0x20, 0x1

    def __init__(self):
        platform = ctypes.CDLL("libzirk_platform.so")
        for name, (symbol, result, arguments) in self.SYMBOLS.items():
            function = getattr(platform, symbol)
            function.restype, function.argtypes = result, arguments
            setattr(self, name, function)
        # UTF-16 without a byte-order mark, ending in a zero unit: a WCHAR string.
        path = u"C:\\Windows\\System32\\opengl32.dll".encode("utf-16-le") + b"\0\0"
        self.opengl32 = self.LoadLibraryW(path)
        if not self.opengl32:
            raise Failure("LoadLibraryW(opengl32.dll) failed: %d" % self.GetLastError())
        for name, (result, arguments) in self.WGL.items():
            address = self.GetProcAddress(self.opengl32, name.encode("ascii"))
            if not address:
                raise Failure("GetProcAddress(%s) failed: %d" % (name, self.GetLastError()))
            setattr(self, name, ctypes.CFUNCTYPE(result, *arguments)(address))

    def close(self):
        if self.opengl32:
            self.FreeLibrary(self.opengl32)
            self.opengl32 = None

    def pixel_format_descriptor(self):
        """PIXELFORMATDESCRIPTOR (40 bytes): size, version, flags, RGBA, 32 colour bits, 8 alpha bits (at 16),
        24 depth bits and 8 stencil bits (at 23)."""
        pfd = ctypes.create_string_buffer(40)
        struct.pack_into("<HHIBB", pfd, 0, 40, 1, self.PFD_DRAW_TO_WINDOW | self.PFD_SUPPORT_OPENGL |
                         self.PFD_DOUBLEBUFFER, 0, 32)
        struct.pack_into("<B", pfd, 16, 8)
        struct.pack_into("<BB", pfd, 23, 24, 8)
        return pfd


class GlContext(object):
    """An OpenGL context current on this thread, on a device context of the screen."""

    def __init__(self, windows):
        self.windows = windows
        self.dc = windows.GetDC(None)
        if not self.dc:
            raise Failure("GetDC failed: %d" % windows.GetLastError())
        self.context = None
        pfd = windows.pixel_format_descriptor()
        if not windows.SetPixelFormat(self.dc, windows.ChoosePixelFormat(self.dc, pfd), pfd):
            error = windows.GetLastError()
            self.close()
            raise Failure("SetPixelFormat failed: %d" % error)
        self.context = windows.wglCreateContext(self.dc)
        if not self.context or not windows.wglMakeCurrent(self.dc, self.context):
            error = windows.GetLastError()
            self.close()
            raise Failure("wglCreateContext/wglMakeCurrent failed: %d" % error)

    def close(self):
        if self.context:
            self.windows.wglMakeCurrent(None, None)
            self.windows.wglDeleteContext(self.context)
            self.context = None
        if self.dc:
            self.windows.ReleaseDC(None, self.dc)
            self.dc = None
        self.windows.close()


# --- Drawing

class EyeTarget(object):
    """One eye's texture, drawn through a framebuffer of its own."""

    def __init__(self, width, height):
        self.width, self.height = width, height
        self.texture = int(GL.glGenTextures(1))
        GL.glBindTexture(GL.GL_TEXTURE_2D, self.texture)
        GL.glTexParameteri(GL.GL_TEXTURE_2D, GL.GL_TEXTURE_MIN_FILTER, GL.GL_NEAREST)
        GL.glTexParameteri(GL.GL_TEXTURE_2D, GL.GL_TEXTURE_MAG_FILTER, GL.GL_NEAREST)
        GL.glTexImage2D(GL.GL_TEXTURE_2D, 0, GL.GL_RGBA8, width, height, 0, GL.GL_RGBA, GL.GL_UNSIGNED_BYTE, None)
        GL.glBindTexture(GL.GL_TEXTURE_2D, 0)
        self.framebuffer = int(GL.glGenFramebuffers(1))
        GL.glBindFramebuffer(GL.GL_FRAMEBUFFER, self.framebuffer)
        GL.glFramebufferTexture2D(GL.GL_FRAMEBUFFER, GL.GL_COLOR_ATTACHMENT0, GL.GL_TEXTURE_2D, self.texture, 0)
        status = GL.glCheckFramebufferStatus(GL.GL_FRAMEBUFFER)
        GL.glBindFramebuffer(GL.GL_FRAMEBUFFER, 0)
        if status != GL.GL_FRAMEBUFFER_COMPLETE:
            raise Failure("framebuffer incomplete: 0x%x" % status)

    def draw(self, frame, eye):
        """A background whose shade changes with the frame, and a square moving to the right (left eye) or
        upwards (right eye), in the eye's own colours. Returns the pixels, in GL's row order: bottom first."""
        GL.glBindFramebuffer(GL.GL_FRAMEBUFFER, self.framebuffer)
        GL.glViewport(0, 0, self.width, self.height)
        GL.glDisable(GL.GL_SCISSOR_TEST)
        shade = (frame * 37 % 200) / 255.0
        if eye == 0:
            GL.glClearColor(0.1, shade, 0.3, 1.0)
        else:
            GL.glClearColor(0.3, 0.1, shade, 1.0)
        GL.glClear(GL.GL_COLOR_BUFFER_BIT)
        side = max(1, min(self.width, self.height) // 4)
        step = frame * max(1, side // 3)
        if eye == 0:
            x, y = step % max(1, self.width - side), self.height // 2
        else:
            x, y = self.width // 2, step % max(1, self.height - side)
        GL.glEnable(GL.GL_SCISSOR_TEST)
        GL.glScissor(x, y, side, side)
        if eye == 0:
            GL.glClearColor(1.0, 0.8, 0.0, 1.0)
        else:
            GL.glClearColor(0.0, 0.9, 1.0, 1.0)
        GL.glClear(GL.GL_COLOR_BUFFER_BIT)
        GL.glDisable(GL.GL_SCISSOR_TEST)
        GL.glPixelStorei(GL.GL_PACK_ALIGNMENT, 4)
        pixels = GL.glReadPixels(0, 0, self.width, self.height, GL.GL_RGBA, GL.GL_UNSIGNED_BYTE)
        GL.glBindFramebuffer(GL.GL_FRAMEBUFFER, 0)
        return bytes(pixels)

    def close(self):
        GL.glDeleteFramebuffers(1, [self.framebuffer])
        GL.glDeleteTextures([self.texture])


def upright_crc32(gl_pixels, width, height, dxgi_format):
    """The CRC-32 of GL's pixels as the compositor's texture holds them: rows top first (GL's rows run
    bottom-up; the client draws them upright), 4 bytes a pixel in the texture's channel order."""
    row = width * 4
    rows = [gl_pixels[y * row:(y + 1) * row] for y in range(height - 1, -1, -1)]
    image = bytearray(b"".join(rows))
    if dxgi_format in DXGI_FORMAT_B8G8R8A8:
        image[0::4], image[2::4] = image[2::4], image[0::4]
    elif dxgi_format not in DXGI_FORMAT_R8G8B8A8:
        raise Failure("the compositor's texture has format %d, not 8-bit RGBA or BGRA" % dxgi_format)
    return zlib.crc32(bytes(image)) & 0xFFFFFFFF


# --- The fake compositor's report

class Report(object):
    """The fake compositor's lines, each awaited with a bound."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDONLY)
        self.pending = b""

    def next_line(self, seconds):
        deadline = time.time() + seconds
        while b"\n" not in self.pending:
            left = deadline - time.time()
            if left <= 0:
                raise Failure("no report line from the fake compositor within %d s" % seconds)
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                data = os.read(self.fd, 4096)
                if not data:
                    raise Failure("the fake compositor's report ended")
                self.pending += data
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode("utf-8", "replace")

    def next_frame(self, layer, seconds):
        """The eyes of the layer's next reported frame: (frame number, (width, height), format, crc) each."""
        line = self.next_line(seconds)
        words = line.split()
        if not words or words[0] != "frame":
            raise Failure("the fake compositor reports: " + line)
        try:
            fields = dict(word.split("=", 1) for word in words[1:])
            eyes = []
            for eye in ("left", "right"):
                number, size, dxgi_format, crc = fields[eye].split(":")
                width, height = size.split("x")
                eyes.append((int(number), (int(width), int(height)), int(dxgi_format), int(crc, 16)))
        except (KeyError, ValueError):
            raise Failure("an unreadable report line: " + line)
        if fields.get("layer") != str(layer):
            raise Failure("a frame of another layer: " + line)
        return eyes

    def close(self):
        os.close(self.fd)


# --- The example

def wait_until_ready(compositor, seconds):
    ready = ulum.Bool()
    deadline = time.time() + seconds
    while True:
        check("Compositor_isReady", ulum.Compositor_isReady(compositor, ready))
        if ready.val:
            return
        if time.time() > deadline:
            raise Failure("the compositor was not ready after %d s" % seconds)
        time.sleep(0.05)


def create_layer(compositor, seconds):
    """A base layer; tried again while the connection is down (see run_frames)."""
    layer = ulum.CompositorLayer()
    deadline = time.time() + seconds
    while True:
        code = ulum.Compositor_createLayer(compositor, ulum.CompositorLayerCreateInfo(), layer)
        if code == OK or time.time() > deadline:
            check("Compositor_createLayer", code)
            return layer
        time.sleep(0.05)


def pointer_capsule(address):
    """A capsule of a C pointer, as the texture records' pointer fields take one."""
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return new(address, None, None)


def run_frames(compositor, layer, context, targets, report, frames):
    """Draws, submits and compares each frame; the number of eye images whose checksums differ."""
    gl_textures = []
    for target in targets:
        texture = ulum.GLTexture()
        texture.textureId = target.texture
        texture.context = pointer_capsule(context.context)
        gl_textures.append(texture)
    whole = ulum.TextureBounds(0.0, 0.0, 1.0, 1.0)
    pose = ulum.Pose()
    mismatches = 0
    print("%5s  %-5s  %-10s  %-10s  %s" % ("frame", "eye", "drawn", "received", "number"))
    for frame in range(1, frames + 1):
        # A frame is drawn again when the pose is not there yet (the headset's data starts flowing shortly
        # after it is made) or the connection dropped (a loaded machine may miss heartbeats; the client
        # connects again by itself and its layers stay); only a broken peer keeps it failing.
        deadline = time.time() + PATIENCE_SECONDS
        while True:
            # Pacing: returns once the compositor starts its next frame, with the pose to render for.
            code = ulum.Compositor_waitForRenderPose(compositor, pose)
            if code == OK:
                drawn = [target.draw(frame, eye) for eye, target in enumerate(targets)]
                info = ulum.CompositorLayerSubmitInfo(
                    layer.layerId, pose, ulum.CompositorLayerEyeSubmitInfo(gl_textures[0].parent, whole),
                    ulum.CompositorLayerEyeSubmitInfo(gl_textures[1].parent, whole))
                code = ulum.Compositor_submit(compositor, info, 1)
                if code == OK:
                    break
                if code != ulum.ErrorCode.Compositor_DisconnectedFromRuntime:
                    check("Compositor_submit", code)
            if time.time() > deadline:
                check("frame %d" % frame, code)
            print("frame %d again after %s" % (frame, code), file=sys.stderr)
            time.sleep(0.05)
        # The next frame is submitted only once this one was seen, so that the report misses none.
        received = report.next_frame(0, PATIENCE_SECONDS)
        for eye, name in enumerate(("left", "right")):
            number, size, dxgi_format, crc = received[eye]
            target = targets[eye]
            if size != (target.width, target.height):
                raise Failure("the compositor's %s texture is %dx%d, the layer's %dx%d" % (
                    name, size[0], size[1], target.width, target.height))
            expected = upright_crc32(drawn[eye], target.width, target.height, dxgi_format)
            same = expected == crc
            mismatches += 0 if same else 1
            print("%5d  %-5s  %08x    %08x    %-8d  %s" % (frame, name, expected, crc, number,
                                                          "match" if same else "DIFFERENT"))
        sys.stdout.flush()
    return mismatches


def main(argv):
    if len(argv) < 2:
        print("usage: %s <report> [frames]" % argv[0], file=sys.stderr)
        return 2
    frames = int(argv[2]) if len(argv) > 2 else 10
    report = Report(argv[1])
    headset = ulum.Zirk_Headset()
    compositor = ulum.Zirk_Compositor()
    context = None
    targets = []
    made_headset = made_compositor = False
    mismatches = None
    failure = None
    codes = []
    try:
        capabilities = ulum.ClientCapabilities.Orientation + ulum.ClientCapabilities.Position
        check("createHeadset", ulum.createHeadset(capabilities, headset))
        made_headset = True
        check("Headset_createCompositor", ulum.Headset_createCompositor(headset, compositor))
        made_compositor = True
        wait_until_ready(compositor, PATIENCE_SECONDS)
        layer = create_layer(compositor, PATIENCE_SECONDS)
        width, height = layer.idealResolutionPerEye.x, layer.idealResolutionPerEye.y
        print("layer %d: %d x %d per eye" % (layer.layerId, width, height))

        context = GlContext(Windows())
        print("OpenGL %s (%s)" % (GL.glGetString(GL.GL_VERSION).decode(), GL.glGetString(GL.GL_RENDERER).decode()))
        targets = [EyeTarget(width, height) for _ in range(2)]
        print()
        mismatches = run_frames(compositor, layer, context, targets, report, frames)
    except Failure as e:
        failure = str(e)
    finally:
        # The compositor first: its textures of this context go while the context is still current.
        if made_compositor:
            codes.append(("Compositor_destroy", ulum.Compositor_destroy(compositor)))
        if made_headset:
            codes.append(("Headset_destroy", ulum.Headset_destroy(headset)))
        for target in targets:
            target.close()
        if context is not None:
            context.close()
        report.close()
    print()
    for what, code in codes:
        print("%s: %s" % (what, code))
        if code != OK and failure is None:
            failure = "%s failed: %s (%d)" % (what, code, int(code))
    if failure is not None:
        print("failed: " + failure, file=sys.stderr)
        return 1
    if mismatches:
        print("%d of %d eye images differ from what was drawn" % (mismatches, 2 * frames))
        return 1
    print("all %d frames arrived as drawn" % frames)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
