"""Submits frames drawn with OpenGL to the compositor through the Python module ulum.

Creates a headset and a compositor, waits until the compositor is ready and creates a base layer. Makes an
OpenGL context of its own with EGL (Mesa's surfaceless platform, a small pbuffer surface) and one
texture per eye at the layer's resolution. Then, for each frame, it waits for the render pose, draws a
background and a square moving across it into each eye's texture (other colours and another path per
eye), submits both eyes, and prints, per eye, the CRC-32 of what it drew beside the CRC-32 of what the
compositor received and the eye count (the layer's count of submitted eye images, this one included,
which the client writes into each eye's record). Finally it destroys the compositor, the headset and the
context. It exits with 1 when anything fails or a checksum differs.

    /usr/bin/python3 examples/submit_demo.py <report> [frames]

<report> is a file (a pipe) carrying the fake compositor's report (zirk_fake_compositor --report): the
line of each frame it received. The interpreter must have Debian's OpenGL binding (python3-opengl), as the
system /usr/bin/python3 has; the module must be importable, and the library's configuration must name
the fake runtime service and the fake compositor; scripts/run-submit-demo.sh does all of that. EGL and
OpenGL are called through that binding on its EGL platform.
"""
import ctypes
import os
import select
import sys
import time
import zlib

# Before OpenGL is imported: the binding picks its platform once.
os.environ["PYOPENGL_PLATFORM"] = "egl"

import ulum  # noqa: E402
from OpenGL import EGL, GL  # noqa: E402
from OpenGL.EGL.EXT.platform_base import eglGetPlatformDisplayEXT  # noqa: E402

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


# --- The OpenGL context, made with EGL as a Linux application makes one

EGL_PLATFORM_SURFACELESS_MESA = 0x31DD  # Mesa's display without a display server


class GlContext(object):
    """An OpenGL context of this program's own, current on this thread with a small pbuffer surface. The
    library submits from whichever context is current. Failed EGL calls raise EGL.EGLError."""

    def __init__(self):
        self.display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL.EGL_DEFAULT_DISPLAY, None)
        self.surface = self.context = None
        EGL.eglInitialize(self.display, None, None)
        attributes = [EGL.EGL_SURFACE_TYPE, EGL.EGL_PBUFFER_BIT, EGL.EGL_RENDERABLE_TYPE, EGL.EGL_OPENGL_BIT,
                      EGL.EGL_RED_SIZE, 8, EGL.EGL_GREEN_SIZE, 8, EGL.EGL_BLUE_SIZE, 8, EGL.EGL_ALPHA_SIZE, 8,
                      EGL.EGL_NONE]
        config, count = EGL.EGLConfig(), EGL.EGLint()
        EGL.eglChooseConfig(self.display, (EGL.EGLint * len(attributes))(*attributes), ctypes.pointer(config), 1,
                            ctypes.pointer(count))
        if count.value < 1:
            raise Failure("EGL has no RGBA8 pbuffer configuration for OpenGL")
        EGL.eglBindAPI(EGL.EGL_OPENGL_API)
        self.context = EGL.eglCreateContext(self.display, config, EGL.EGL_NO_CONTEXT, None)
        size = [EGL.EGL_WIDTH, 16, EGL.EGL_HEIGHT, 16, EGL.EGL_NONE]
        try:
            self.surface = EGL.eglCreatePbufferSurface(self.display, config, (EGL.EGLint * len(size))(*size))
            EGL.eglMakeCurrent(self.display, self.surface, self.surface, self.context)
        except EGL.EGLError:
            self.close()
            raise

    def close(self):
        EGL.eglMakeCurrent(self.display, EGL.EGL_NO_SURFACE, EGL.EGL_NO_SURFACE, EGL.EGL_NO_CONTEXT)
        if self.surface:
            EGL.eglDestroySurface(self.display, self.surface)
        EGL.eglDestroyContext(self.display, self.context)
        self.surface = self.context = None
        # No eglTerminate: the library's own contexts live on this same display (the process has one
        # surfaceless display), and terminating it would take them away.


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
        """The eyes of the layer's next reported frame: (eye count, (width, height), format, crc) each."""
        line = self.next_line(seconds)
        words = line.split()
        if not words or words[0] != "frame":
            raise Failure("the fake compositor reports: " + line)
        try:
            fields = dict(word.split("=", 1) for word in words[1:])
            eyes = []
            for eye in ("left", "right"):
                eye_count, size, dxgi_format, crc = fields[eye].split(":")
                width, height = size.split("x")
                eyes.append((int(eye_count), (int(width), int(height)), int(dxgi_format), int(crc, 16)))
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


def run_frames(compositor, layer, targets, report, frames):
    """Draws, submits and compares each frame; the number of eye images whose checksums differ."""
    gl_textures = []
    for target in targets:
        texture = ulum.GLTexture()
        texture.textureId = target.texture  # its context field stays None: the current context is used
        gl_textures.append(texture)
    whole = ulum.TextureBounds(0.0, 0.0, 1.0, 1.0)
    pose = ulum.Pose()
    mismatches = 0
    print("%5s  %-5s  %-10s  %-10s  %s" % ("frame", "eye", "drawn", "received", "eye count"))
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
            eye_count, size, dxgi_format, crc = received[eye]
            target = targets[eye]
            if size != (target.width, target.height):
                raise Failure("the compositor's %s texture is %dx%d, the layer's %dx%d" % (
                    name, size[0], size[1], target.width, target.height))
            expected = upright_crc32(drawn[eye], target.width, target.height, dxgi_format)
            same = expected == crc
            mismatches += 0 if same else 1
            print("%5d  %-5s  %08x    %08x    %-9d  %s" % (frame, name, expected, crc, eye_count,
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

        context = GlContext()
        print("OpenGL %s (%s)" % (GL.glGetString(GL.GL_VERSION).decode(), GL.glGetString(GL.GL_RENDERER).decode()))
        targets = [EyeTarget(width, height) for _ in range(2)]
        print()
        mismatches = run_frames(compositor, layer, targets, report, frames)
    except (Failure, EGL.EGLError) as e:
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
