"""Frames submitted through ulum from an OpenGL context the application made itself, the way a Linux
application makes one: with EGL on Mesa's surfaceless platform, or with GLX on an X server (an Xvfb of the
test's own). Each case runs in a child interpreter (PyOpenGL picks its platform once a process), which
draws known pixels into one texture per eye, submits several frames and checks, frame by frame, the CRC-32
of each eye that the fake compositor reports against that of the pixels drawn, and that its own context
with its draw and read surfaces, and its texture and framebuffer bindings, are as it left them after each
submission.

Only interpreters with Python's OpenGL binding (python3-opengl: the system python3) run these."""
import os
import select
import subprocess
import tempfile
import time
import unittest

from fake_compositor import FakeCompositor
from fake_service import CHILD_CHECKS, FakeService

try:
    import OpenGL  # noqa: F401  (only whether it is there; the children choose its platform)
    HAS_OPENGL = True
except ImportError:
    HAS_OPENGL = False

# Each eye's size: not square, so that rows and columns cannot be taken for each other.
WIDTH, HEIGHT = 96, 64
FRAMES = 4

# Runs in a child interpreter; API, REPORT (the fake compositor's output file), WIDTH, HEIGHT and FRAMES are
# set before it, PYOPENGL_PLATFORM (and for GLX, DISPLAY) in its environment.
SUBMISSION = r'''
import ctypes, zlib
from OpenGL import GL

def address(pointer):
    return ctypes.cast(pointer, ctypes.c_void_p).value or 0

class EglContext(object):
    """On Mesa's surfaceless display, with a pbuffer to draw and another to read."""

    def __init__(self):
        from OpenGL import EGL
        from OpenGL.EGL.EXT.platform_base import eglGetPlatformDisplayEXT
        self.egl = EGL
        self.display = eglGetPlatformDisplayEXT(0x31DD, EGL.EGL_DEFAULT_DISPLAY, None)  # surfaceless
        EGL.eglInitialize(self.display, None, None)
        wanted = [EGL.EGL_SURFACE_TYPE, EGL.EGL_PBUFFER_BIT, EGL.EGL_RENDERABLE_TYPE, EGL.EGL_OPENGL_BIT,
                  EGL.EGL_RED_SIZE, 8, EGL.EGL_GREEN_SIZE, 8, EGL.EGL_BLUE_SIZE, 8, EGL.EGL_ALPHA_SIZE, 8, EGL.EGL_NONE]
        config, count = EGL.EGLConfig(), EGL.EGLint()
        EGL.eglChooseConfig(self.display, (EGL.EGLint * len(wanted))(*wanted), ctypes.pointer(config), 1,
                            ctypes.pointer(count))
        if count.value < 1:
            fail("no RGBA8 pbuffer configuration for OpenGL")
        EGL.eglBindAPI(EGL.EGL_OPENGL_API)
        self.context = EGL.eglCreateContext(self.display, config, EGL.EGL_NO_CONTEXT, None)
        self.draw, self.read = [EGL.eglCreatePbufferSurface(self.display, config, (EGL.EGLint * 5)(
            EGL.EGL_WIDTH, w, EGL.EGL_HEIGHT, h, EGL.EGL_NONE)) for w, h in ((32, 16), (16, 32))]
        EGL.eglMakeCurrent(self.display, self.draw, self.read, self.context)

    def mine(self):
        return tuple(address(p) for p in (self.display, self.context, self.draw, self.read))

    def current(self):
        EGL = self.egl
        return (address(EGL.eglGetCurrentDisplay()), address(EGL.eglGetCurrentContext()),
                address(EGL.eglGetCurrentSurface(EGL.EGL_DRAW)), address(EGL.eglGetCurrentSurface(EGL.EGL_READ)))

    def close(self):
        EGL = self.egl
        EGL.eglMakeCurrent(self.display, EGL.EGL_NO_SURFACE, EGL.EGL_NO_SURFACE, EGL.EGL_NO_CONTEXT)
        for surface in (self.draw, self.read):
            EGL.eglDestroySurface(self.display, surface)
        EGL.eglDestroyContext(self.display, self.context)
        # No eglTerminate: the library's own contexts live on the same surfaceless display.

class GlxContext(object):
    """On the X server that DISPLAY names, with a GLX pbuffer to draw and another to read."""

    def __init__(self):
        from OpenGL import GLX
        from OpenGL.raw.GLX._types import Display
        self.glx = GLX
        self.x11 = x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype, x11.XOpenDisplay.argtypes = ctypes.POINTER(Display), [ctypes.c_char_p]
        x11.XCloseDisplay.argtypes = [ctypes.POINTER(Display)]
        x11.XFree.argtypes = [ctypes.c_void_p]
        self.display = x11.XOpenDisplay(None)
        if not self.display:
            fail("XOpenDisplay(%s) failed" % os.environ.get("DISPLAY"))
        wanted = [GLX.GLX_DRAWABLE_TYPE, GLX.GLX_PBUFFER_BIT, GLX.GLX_RENDER_TYPE, GLX.GLX_RGBA_BIT,
                  GLX.GLX_RED_SIZE, 8, GLX.GLX_GREEN_SIZE, 8, GLX.GLX_BLUE_SIZE, 8, GLX.GLX_ALPHA_SIZE, 8, 0]
        count = ctypes.c_int()
        configs = GLX.glXChooseFBConfig(self.display, 0, (ctypes.c_int * len(wanted))(*wanted), ctypes.byref(count))
        if count.value < 1:
            fail("no RGBA8 pbuffer configuration for GLX")
        config = configs[0]
        self.context = GLX.glXCreateNewContext(self.display, config, GLX.GLX_RGBA_TYPE, None, True)
        if not self.context:
            fail("glXCreateNewContext failed")
        self.draw, self.read = [GLX.glXCreatePbuffer(self.display, config, (ctypes.c_int * 5)(
            GLX.GLX_PBUFFER_WIDTH, w, GLX.GLX_PBUFFER_HEIGHT, h, 0)) for w, h in ((32, 16), (16, 32))]
        x11.XFree(ctypes.cast(configs, ctypes.c_void_p))
        if not GLX.glXMakeContextCurrent(self.display, self.draw, self.read, self.context):
            fail("glXMakeContextCurrent failed")

    def mine(self):
        return (address(self.display), address(self.context), int(self.draw), int(self.read))

    def current(self):
        GLX = self.glx
        return (address(GLX.glXGetCurrentDisplay()), address(GLX.glXGetCurrentContext()),
                int(GLX.glXGetCurrentDrawable()), int(GLX.glXGetCurrentReadDrawable()))

    def close(self):
        GLX = self.glx
        GLX.glXMakeContextCurrent(self.display, 0, 0, None)
        for pbuffer in (self.draw, self.read):
            GLX.glXDestroyPbuffer(self.display, pbuffer)
        GLX.glXDestroyContext(self.display, self.context)
        self.x11.XCloseDisplay(self.display)

def pixels(frame, eye):
    """Each pixel a different RGBA8 value that changes with the frame and the eye; rows bottom first, as
    GL takes them."""
    rows = []
    for y in range(HEIGHT):
        rows.append(bytearray(v for x in range(WIDTH) for v in (
            (x * 5 + frame * 31 + eye * 97) & 255, (x + y * 3) & 255, (y * 7 + frame * 17 + eye * 64) & 255, 255)))
    return rows

def crc_as_compositor_holds(rows, dxgi_format):
    """The texture the compositor reads holds the rows top first; BGRA formats swap red and blue."""
    image = bytearray(b"".join(bytes(row) for row in reversed(rows)))
    if dxgi_format in (87, 90, 91):
        image[0::4], image[2::4] = image[2::4], image[0::4]
    elif dxgi_format not in (27, 28, 29):
        fail("the compositor's texture has format %d, not 8-bit RGBA or BGRA" % dxgi_format)
    return zlib.crc32(bytes(image)) & 0xFFFFFFFF

class Report(object):
    """The fake compositor's frame lines, each awaited with a failure net."""

    def __init__(self, path):
        self.path, self.offset, self.pending = path, 0, b""

    def next_frame(self):
        limit = time.time() + 60
        while True:
            with open(self.path, "rb") as source:
                source.seek(self.offset)
                data = source.read()
            self.offset += len(data)
            self.pending += data
            while b"\n" in self.pending:
                line, self.pending = self.pending.split(b"\n", 1)
                line = line.decode("utf-8", "replace")
                if line.startswith("unreadable"):
                    fail("the fake compositor reports: " + line)
                if line.startswith("frame "):
                    fields = dict(word.split("=", 1) for word in line.split()[1:])
                    if fields.get("layer") != "0":
                        fail("a frame of another layer: " + line)
                    eyes = []
                    for eye in ("left", "right"):
                        _, size, dxgi_format, crc = fields[eye].split(":")
                        eyes.append((size, int(dxgi_format), int(crc, 16)))
                    return eyes
            if time.time() > limit:
                fail("no frame reported within 60 s")
            time.sleep(0.01)

def gl_bindings():
    names = (GL.GL_ACTIVE_TEXTURE, GL.GL_TEXTURE_BINDING_2D, GL.GL_DRAW_FRAMEBUFFER_BINDING,
             GL.GL_READ_FRAMEBUFFER_BINDING)
    return tuple(int(GL.glGetIntegerv(name)) for name in names)

context = {"egl": EglContext, "glx": GlxContext}[API]()
mine = context.mine()
if context.current() != mine:
    fail("the context made is not current: %r, not %r" % (context.current(), mine))

def check_context(after):
    if context.current() != mine:
        fail("after %s the current context and surfaces are %r, not the application's %r"
             % (after, context.current(), mine))

textures = [int(name) for name in GL.glGenTextures(3)]
for name, size in zip(textures, ((WIDTH, HEIGHT), (WIDTH, HEIGHT), (4, 4))):
    GL.glBindTexture(GL.GL_TEXTURE_2D, name)
    GL.glTexParameteri(GL.GL_TEXTURE_2D, GL.GL_TEXTURE_MIN_FILTER, GL.GL_NEAREST)
    GL.glTexParameteri(GL.GL_TEXTURE_2D, GL.GL_TEXTURE_MAG_FILTER, GL.GL_NEAREST)
    GL.glTexImage2D(GL.GL_TEXTURE_2D, 0, GL.GL_RGBA8, size[0], size[1], 0, GL.GL_RGBA, GL.GL_UNSIGNED_BYTE, None)
framebuffer = int(GL.glGenFramebuffers(1))
GL.glBindFramebuffer(GL.GL_FRAMEBUFFER, framebuffer)
GL.glFramebufferTexture2D(GL.GL_FRAMEBUFFER, GL.GL_COLOR_ATTACHMENT0, GL.GL_TEXTURE_2D, textures[2], 0)
GL.glBindFramebuffer(GL.GL_FRAMEBUFFER, 0)
# What the application has bound when it submits, by frame: (texture unit, texture on it, draw framebuffer,
# read framebuffer): the submitted left eye's texture itself; nothing on another unit; another texture on
# another unit, with a framebuffer to draw to but the default one to read from.
BINDINGS = [(0, textures[0], 0, 0), (3, 0, framebuffer, framebuffer), (1, textures[2], framebuffer, 0)]

headset, compositor = ulum.Zirk_Headset(), ulum.Zirk_Compositor()
expect("createHeadset", ulum.createHeadset(ulum.ClientCapabilities.Orientation, headset))
expect("Headset_createCompositor", ulum.Headset_createCompositor(headset, compositor))
ready, limit = ulum.Bool(False), time.time() + 60
while not ready.val:
    expect("Compositor_isReady", ulum.Compositor_isReady(compositor, ready))
    if time.time() > limit:
        fail("the compositor never became ready")
    time.sleep(0.02)
layer = ulum.CompositorLayer()
poll("Compositor_createLayer", lambda: ulum.Compositor_createLayer(compositor, ulum.CompositorLayerCreateInfo(), layer))
if (layer.idealResolutionPerEye.x, layer.idealResolutionPerEye.y) != (WIDTH, HEIGHT):
    fail("the layer is %dx%d" % (layer.idealResolutionPerEye.x, layer.idealResolutionPerEye.y))

records = []
for name in textures[:2]:
    record = ulum.GLTexture()
    record.textureId = name
    records.append(record)
whole = ulum.TextureBounds(0.0, 0.0, 1.0, 1.0)
report, pose = Report(REPORT), ulum.Pose()
for frame in range(FRAMES):
    drawn = [pixels(frame, eye) for eye in (0, 1)]
    GL.glActiveTexture(GL.GL_TEXTURE0)
    for name, rows in zip(textures, drawn):
        GL.glBindTexture(GL.GL_TEXTURE_2D, name)
        GL.glTexSubImage2D(GL.GL_TEXTURE_2D, 0, 0, 0, WIDTH, HEIGHT, GL.GL_RGBA, GL.GL_UNSIGNED_BYTE,
                           bytes(b"".join(bytes(row) for row in rows)))
    unit, texture, draw, read = BINDINGS[frame % len(BINDINGS)]
    GL.glActiveTexture(GL.GL_TEXTURE0 + unit)
    GL.glBindTexture(GL.GL_TEXTURE_2D, texture)
    GL.glBindFramebuffer(GL.GL_DRAW_FRAMEBUFFER, draw)
    GL.glBindFramebuffer(GL.GL_READ_FRAMEBUFFER, read)
    before = gl_bindings()
    # Again while the pose is not there yet (the headset's data starts flowing shortly after it is made) or
    # the connection is down (a loaded machine may miss heartbeats; the client connects again by itself,
    # with its layers kept).
    limit = time.time() + 60
    while True:
        code = ulum.Compositor_waitForRenderPose(compositor, pose)
        if int(code) == 0:
            info = ulum.CompositorLayerSubmitInfo(
                layer.layerId, pose, ulum.CompositorLayerEyeSubmitInfo(records[0].parent, whole),
                ulum.CompositorLayerEyeSubmitInfo(records[1].parent, whole))
            code = ulum.Compositor_submit(compositor, info, 1)
            check_context("Compositor_submit of frame %d" % frame)
            if gl_bindings() != before:
                fail("Compositor_submit of frame %d left the bindings %r, not %r" % (frame, gl_bindings(), before))
            if int(code) == 0:
                break
            if code != ulum.ErrorCode.Compositor_DisconnectedFromRuntime:
                expect("Compositor_submit of frame %d" % frame, code)
        if time.time() > limit:
            expect("frame %d" % frame, code)
        time.sleep(0.02)
    # The next frame only once this one was reported, so that the report misses none.
    for eye, (size, dxgi_format, crc) in enumerate(report.next_frame()):
        if size != "%dx%d" % (WIDTH, HEIGHT):
            fail("frame %d: the compositor's texture of eye %d is %s" % (frame, eye, size))
        expected = crc_as_compositor_holds(drawn[eye], dxgi_format)
        if crc != expected:
            fail("frame %d: eye %d reached the compositor as %08x, drawn as %08x" % (frame, eye, crc, expected))
    print("frame %d: as drawn" % frame)

expect("Compositor_destroy", ulum.Compositor_destroy(compositor))
check_context("Compositor_destroy")
expect("Headset_destroy", ulum.Headset_destroy(headset))
GL.glDeleteFramebuffers(1, [framebuffer])
GL.glDeleteTextures(textures)
context.close()
print("child: done")
'''


def on_path(program):
    return any(os.access(os.path.join(folder, program), os.X_OK)
               for folder in os.environ.get("PATH", os.defpath).split(os.pathsep))


class Xvfb(object):
    """An X server of the test's own on a display number it chooses itself, which it names once it accepts
    connections; `display` is ":<number>", or None with `why` when it could not start. Stopped by close()."""

    def __init__(self):
        self.process, self.display, self.why, self.errors = None, None, None, None
        if not on_path("Xvfb"):
            self.why = "no Xvfb program (scripts/setup.sh installs xvfb)"
            return
        self.errors = tempfile.TemporaryFile()
        read_end, write_end = os.pipe()
        try:
            self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset"],
                                            pass_fds=(write_end,), stdout=self.errors, stderr=self.errors)
        finally:
            os.close(write_end)
        try:
            self.display = self._read_display(read_end)
        finally:
            os.close(read_end)

    def _read_display(self, fd):
        named, limit = b"", time.time() + 60
        while not named.endswith(b"\n"):
            left = limit - time.time()
            if left <= 0:
                self.close()
                raise RuntimeError("Xvfb named no display within 60 s")
            if select.select([fd], [], [], left)[0]:
                data = os.read(fd, 64)
                if not data:
                    self.process.wait()
                    self.errors.seek(0)
                    self.why = "Xvfb ended with code %d: %s" % (
                        self.process.returncode, self.errors.read().decode("utf-8", "replace").strip()[-500:])
                    return None
                named += data
        return ":" + named.decode("ascii").strip()

    def close(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait()
        if self.errors is not None:
            self.errors.close()


@unittest.skipUnless(HAS_OPENGL, "no OpenGL binding for this interpreter (python3-opengl is the system python3's)")
@unittest.skipUnless(os.environ.get("ZIRK_FAKE_RUNTIME_SERVICE") and os.environ.get("ZIRK_FAKE_COMPOSITOR"),
                     "no fake runtime service or fake compositor named")
class ApplicationContextSubmission(unittest.TestCase):
    # API: whether it needs an X server.
    APIS = {"egl": False, "glx": True}

    def submit_from(self, api):
        environment = {"PYOPENGL_PLATFORM": api}
        if self.APIS[api]:
            server = Xvfb()
            if server.process is not None:
                self.addCleanup(server.close)
            if server.display is None:
                self.skipTest("no X server for GLX: " + server.why)
            environment["DISPLAY"] = server.display
        compositor = FakeCompositor(os.environ["ZIRK_FAKE_COMPOSITOR"], WIDTH, HEIGHT, report=True)
        self.addCleanup(compositor.close)
        service = FakeService(os.environ["ZIRK_FAKE_RUNTIME_SERVICE"], log_to_stdout=True,
                              extra_config=compositor.config_line())
        self.addCleanup(service.close)
        settings = "API, REPORT, WIDTH, HEIGHT, FRAMES = %r, %r, %d, %d, %d\n" % (
            api, compositor.output_path, WIDTH, HEIGHT, FRAMES)
        returncode, output = service.run_client(CHILD_CHECKS + settings + SUBMISSION, environment)
        self.assertEqual(returncode, 0, output)
        lines = output.splitlines()
        for line in ["frame %d: as drawn" % frame for frame in range(FRAMES)] + ["child: done"]:
            self.assertIn(line, lines, output)

    def test_an_egl_context_on_the_surfaceless_platform(self):
        self.submit_from("egl")

    def test_a_glx_context_on_an_x_server(self):
        self.submit_from("glx")


if __name__ == "__main__":
    unittest.main()
