"""The compositor functions: their place among the module functions, their signature lines and docstrings,
refusals that never reach the C interface, and a whole session against the fake runtime service and the
fake compositor in a child interpreter, during which another Python thread runs while the call waits for
the render pose."""
import ctypes
import os
import subprocess
import sys
import time
import unittest

import ulum
from fake_compositor import FakeCompositor
from fake_service import CHILD_CHECKS, FakeService

PY2 = sys.version_info[0] == 2
INVALID = 103  # API_InvalidArgument

# Every module function, in the order the module registers them.
FUNCTIONS = [
    "logText", "createHeadset", "Headset_destroy", "Headset_isHardwareConnected", "Headset_isHardwareReady",
    "Headset_checkSoftwareVersions", "Headset_getSoftwareVersions", "Headset_getHardwareInfo",
    "Headset_waitForNextEyeFrame", "Headset_getGazeVectors", "Headset_getGazeVectors2D",
    "Headset_getGazeConvergence", "Headset_checkEyesClosed", "Headset_checkEyesTracked",
    "Headset_isEyeTrackingEnabled", "Headset_isEyeTrackingCalibrated", "Headset_isEyeTrackingCalibrating",
    "Headset_isEyeTrackingReady", "Headset_isMotionReady", "Headset_tareOrientationSensor",
    "Headset_isPositionReady", "Headset_tarePositionSensors", "Headset_getLatestPose",
    "Headset_getProjectionMatricesLH", "Headset_getProjectionMatricesRH", "Headset_getRawProjectionValues",
    "Headset_getEyeToHeadMatrices", "Headset_getIOD", "Headset_ensureEyeTrackingCalibration",
    "Headset_startEyeTrackingCalibration", "Headset_stopEyeTrackingCalibration",
    "Headset_createCompositor", "Compositor_destroy", "Compositor_createLayer", "Compositor_submit",
    "Compositor_waitForRenderPose", "Compositor_getLastRenderPose", "Compositor_isReady",
    "Compositor_getAdapterId",
    "Headset_getResearchHeadset", "ResearchHeadset_registerCapabilities", "ResearchHeadset_unregisterCapabilities",
    "ResearchHeadset_getImage", "ResearchHeadset_getGaze",
]

# (function, its signature line, the first line of its docstring, whether that is the whole docstring)
SIGNATURES = [
    ("Headset_createCompositor",
     "Headset_createCompositor(arg0: ulum.Zirk_Headset, arg1: ulum.Zirk_Compositor) -> ulum.ErrorCode",
     "Returns a compositor interface from the given headset", False),
    ("Compositor_destroy", "Compositor_destroy(arg0: ulum.Zirk_Compositor) -> ulum.ErrorCode",
     "Frees resources used by the compositor object, including memory and sockets", False),
    ("Compositor_createLayer",
     "Compositor_createLayer(arg0: ulum.Zirk_Compositor, arg1: ulum.CompositorLayerCreateInfo, "
     "arg2: ulum.CompositorLayer) -> ulum.ErrorCode",
     "Create a layer for this client.", False),
    ("Compositor_submit",
     "Compositor_submit(arg0: ulum.Zirk_Compositor, arg1: ulum.CompositorLayerSubmitInfo, arg2: int) "
     "-> ulum.ErrorCode",
     "Submit a frame to the compositor", False),
    ("Compositor_waitForRenderPose",
     "Compositor_waitForRenderPose(arg0: ulum.Zirk_Compositor, arg1: ulum.Pose) -> ulum.ErrorCode",
     "Wait for the most recent pose for rendering purposes.", False),
    ("Compositor_getLastRenderPose",
     "Compositor_getLastRenderPose(arg0: ulum.Zirk_Compositor, arg1: ulum.Pose) -> ulum.ErrorCode",
     "Get the last cached pose for rendering purposes", True),
    ("Compositor_isReady", "Compositor_isReady(arg0: ulum.Zirk_Compositor, arg1: ulum.Bool) -> ulum.ErrorCode",
     "Returns true if we are connected to a running compositor and ready to submit frames for compositing", True),
    ("Compositor_getAdapterId",
     "Compositor_getAdapterId(arg0: ulum.Zirk_Compositor, arg1: ulum.AdapterId) -> ulum.ErrorCode",
     "Returns the ID of the GPU currently attached to the headset.", False),
]


class Registration(unittest.TestCase):
    def test_the_module_functions_and_their_order(self):
        functions = [name for name, value in vars(ulum).items() if type(value).__name__ == "builtin_function_or_method"]
        self.assertEqual(sorted(functions), sorted(FUNCTIONS))
        if PY2:
            return  # a 2.7 module's dictionary keeps no order
        self.assertEqual(functions, FUNCTIONS)

    def test_signature_lines_and_docstrings(self):
        for name, signature, first, alone in SIGNATURES:
            doc = getattr(ulum, name).__doc__
            head = signature + "\n\n" + first
            self.assertTrue(doc.startswith(head), "%s:\n%s" % (name, doc))
            rest = doc[len(head):]
            if alone:
                self.assertEqual(rest.strip(), "", name)
            else:
                self.assertTrue(rest.startswith("\n\n"), "%s: no explanation after the first line" % name)
                self.assertIn("\\param", rest, name)

    def test_the_render_pose_docstring_shows_the_main_loop(self):
        doc = ulum.Compositor_waitForRenderPose.__doc__
        self.assertLess(doc.index("update()"), doc.index("Compositor_waitForRenderPose(compositor, pose)"))
        self.assertLess(doc.index("Compositor_waitForRenderPose(compositor, pose)"), doc.index("draw(pose)"))


def outside_capsule(address):
    """A plain capsule of an address, made as a caller outside the module makes one."""
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return new(address, None, None)


# Memory outside the module that the outside capsules below name; the C interface never gets to read it,
# since every submission here has a never-filled compositor handle.
OUTSIDE_MEMORY = ctypes.create_string_buffer(64)
OUTSIDE = outside_capsule(ctypes.addressof(OUTSIDE_MEMORY))

# The untyped pointer field of each texture class, and what the C interface takes its value for.
POINTER_FIELDS = [(ulum.DX11Texture, "texture", "a Direct3D 11 texture"),
                  (ulum.GLTexture, "context", "an OpenGL context"),
                  (ulum.MetalTexture, "texture", "a Metal texture")]


def read_back(source):
    """The capsule another texture's field reads back as after it was set from source(that texture)."""
    def value(texture):
        other = ulum.DX11Texture()
        other.texture = source(other)
        return other.texture
    return value


# (what the field is set from, the value for a given texture, the exception its submission raises): every
# kind of pointer into memory of the module, which is never a graphics object.
MODULE_MEMORY_POINTERS = [
    ("a Vec3", lambda t: ulum.Vec3(1, 2, 3), ValueError),
    ("another texture", lambda t: ulum.DX11Texture(), ValueError),
    ("its own parent", lambda t: t.parent, ValueError),
    ("the texture itself", lambda t: t, ValueError),
    ("a Buffer", lambda t: ulum.Buffer(None, 0), ValueError),
    ("an enum member", lambda t: ulum.GraphicsAPI.Metal, ValueError),
    ("a Buffer's data of a Vec3", lambda t: ulum.Buffer(ulum.Vec3(), 12).data, ValueError),
    ("a field read back after pointing at a Vec3", read_back(lambda other: ulum.Vec3()), ValueError),
    ("a field read back after pointing at its texture", read_back(lambda other: other), ValueError),
]

# (what the field is set from, the value for a given texture): pointers the module cannot tell from a
# graphics object, which reach the C interface as they are.
OUTSIDE_POINTERS = [
    ("None", lambda t: None),
    ("an outside capsule", lambda t: OUTSIDE),
    ("a Buffer's data of outside memory", lambda t: ulum.Buffer(OUTSIDE, 64).data),
    ("a field read back after pointing at outside memory", read_back(lambda other: OUTSIDE)),
]


def submission(cls, field, value, eye):
    """A layer submission whose `eye` shows a new texture of cls with its pointer field set to value(texture),
    and its other eye a texture with a null pointer field."""
    texture, other = cls(), ulum.DX11Texture()
    setattr(texture, field, value(texture))
    info = ulum.CompositorLayerSubmitInfo()
    getattr(info, eye).texInfo = texture.parent
    getattr(info, "right" if eye == "left" else "left").texInfo = other.parent
    return info


def module_memory_submissions():
    """(submission, exception, message) for each texture field set from each kind of module memory, in each
    eye."""
    return [(submission(cls, field, value, eye), error,
             "Compositor_submit: the %s eye's %s.%s points into a ulum object, not %s"
             % (eye, cls.__name__, field, expected))
            for cls, field, expected in POINTER_FIELDS
            for what, value, error in MODULE_MEMORY_POINTERS
            for eye in ("left", "right")]


def refused_calls():
    """(function, arguments, keyword arguments, exception) for every refusal: none reaches the C interface."""
    c, h = ulum.Zirk_Compositor(), ulum.Zirk_Headset()
    create, layer = ulum.CompositorLayerCreateInfo(), ulum.CompositorLayer()
    submit, pose, adapter = ulum.CompositorLayerSubmitInfo(), ulum.Pose(), ulum.AdapterId()
    bare = ulum.CompositorLayerSubmitInfo()
    bare.left = ulum.CompositorLayerEyeSubmitInfo(ulum.CompositorTexture(ulum.GraphicsAPI.DirectX))
    changed = ulum.CompositorLayerSubmitInfo()
    gl = ulum.GLTexture()
    changed.right.texInfo = gl.parent
    gl.parent.graphicsAPI = ulum.GraphicsAPI.DirectX  # the head now names a kind its record is not
    return [
        ("Headset_createCompositor", (h, None), {}, TypeError),
        ("Headset_createCompositor", (None, c), {}, TypeError),
        ("Headset_createCompositor", (c, c), {}, TypeError),
        ("Headset_createCompositor", (h,), {"arg1": c}, TypeError),
        ("Compositor_destroy", (None,), {}, TypeError),
        ("Compositor_destroy", (h,), {}, TypeError),
        ("Compositor_destroy", (), {"arg0": c}, TypeError),
        ("Compositor_createLayer", (c, None, layer), {}, TypeError),
        ("Compositor_createLayer", (c, create, None), {}, TypeError),
        ("Compositor_createLayer", (c, layer, create), {}, TypeError),
        ("Compositor_createLayer", (c, create), {"arg2": layer}, TypeError),
        ("Compositor_submit", (c, None, 1), {}, TypeError),
        ("Compositor_submit", (None, submit, 1), {}, TypeError),
        ("Compositor_submit", (c, submit.left, 1), {}, TypeError),
        ("Compositor_submit", (c, submit), {"arg2": 1}, TypeError),
        ("Compositor_submit", (c, submit, 1.0), {}, TypeError),
        ("Compositor_submit", (c, submit, -1), {}, TypeError),
        ("Compositor_submit", (c, submit, 2 ** 64), {}, TypeError),
        ("Compositor_submit", (c, submit, None), {}, TypeError),
        ("Compositor_submit", (c, submit, 2), {}, ValueError),
        ("Compositor_submit", (c, submit, 2 ** 64 - 1), {}, ValueError),
        ("Compositor_submit", (c, bare, 1), {}, ValueError),
        ("Compositor_submit", (c, bare, 0), {}, ValueError),
        ("Compositor_submit", (c, changed, 1), {}, ValueError),
        ("Compositor_waitForRenderPose", (c, None), {}, TypeError),
        ("Compositor_waitForRenderPose", (c, ulum.GazeVector()), {}, TypeError),
        ("Compositor_waitForRenderPose", (c,), {"arg1": pose}, TypeError),
        ("Compositor_getLastRenderPose", (c, None), {}, TypeError),
        ("Compositor_getLastRenderPose", (h, pose), {}, TypeError),
        ("Compositor_isReady", (c, None), {}, TypeError),
        ("Compositor_isReady", (c, True), {}, TypeError),
        ("Compositor_isReady", (c, ulum.Float()), {}, TypeError),
        ("Compositor_getAdapterId", (c, None), {}, TypeError),
        ("Compositor_getAdapterId", (c, ulum.Vec2i()), {}, TypeError),
        ("Compositor_getAdapterId", (c,), {"arg1": adapter}, TypeError),
    ] + [("Compositor_submit", (c, info, 1), {}, error) for info, error, _ in module_memory_submissions()]


class Refusals(unittest.TestCase):
    def test_each_refusal_raises_the_exception_of_its_kind(self):
        for name, args, kwargs, error in refused_calls():
            with self.assertRaises(error, msg="%s%r %r" % (name, args, kwargs)) as caught:
                getattr(ulum, name)(*args, **kwargs)
            if error is TypeError:
                self.assertIn(name + "(): incompatible function arguments", str(caught.exception))
            else:
                self.assertIn("Compositor_submit: ", str(caught.exception))

    def test_refused_calls_never_reach_the_c_interface(self):
        # Every C call with a never-filled handle logs one "Invalid object: " line. The child makes every
        # refused call and then two that reach C: exactly two such lines must appear. The two results go to a
        # file of their own, since the library's console log shares the child's output from its own threads.
        code = ("import sys, ulum, test_compositor_functions as t\n"
                "for name, args, kwargs, error in t.refused_calls():\n"
                "    try:\n"
                "        getattr(ulum, name)(*args, **kwargs)\n"
                "    except error:\n"
                "        pass\n"
                "    else:\n"
                "        print('FAILED: ' + name + ' accepted')\n"
                "results = [int(ulum.Compositor_submit(ulum.Zirk_Compositor(), ulum.CompositorLayerSubmitInfo(), 1)),\n"
                "           int(ulum.Compositor_isReady(ulum.Zirk_Compositor(), ulum.Bool()))]\n"
                "with open(sys.argv[1], 'w') as out:\n"
                "    out.write(' '.join(str(r) for r in results))\n")
        returncode, output, results = run_with_log_config(code)
        self.assertEqual(returncode, 0, output)
        self.assertNotIn("FAILED", output)
        self.assertEqual(output.count("Invalid object: "), 2, output)
        self.assertEqual(results, "%d %d" % (INVALID, INVALID), output)


class TexturePointerFields(unittest.TestCase):
    """A texture's pointer field that points into module memory is refused at submission, naming the eye and
    the field; one whose pointer comes from outside the module reaches the C interface."""

    def test_pointers_into_module_memory_are_refused(self):
        for info, error, message in module_memory_submissions():
            with self.assertRaises(error, msg=message) as caught:
                ulum.Compositor_submit(ulum.Zirk_Compositor(), info, 1)
            self.assertEqual(str(caught.exception), message)

    def test_pointers_from_outside_reach_the_c_interface(self):
        for cls, field, _ in POINTER_FIELDS:
            for what, value in OUTSIDE_POINTERS:
                for eye in ("left", "right"):
                    info = submission(cls, field, value, eye)
                    result = ulum.Compositor_submit(ulum.Zirk_Compositor(), info, 1)
                    self.assertEqual(int(result), INVALID, "%s.%s from %s, %s eye" % (cls.__name__, field, what, eye))

    def test_a_field_set_again_from_outside_reaches_the_c_interface(self):
        texture = ulum.DX11Texture()
        texture.texture = ulum.Vec3()
        texture.texture = OUTSIDE
        info = ulum.CompositorLayerSubmitInfo()
        info.left.texInfo = texture.parent
        self.assertEqual(int(ulum.Compositor_submit(ulum.Zirk_Compositor(), info, 1)), INVALID)


def run_with_log_config(code):
    """Runs `code` in a child interpreter whose configuration sends the log to the console and names ports
    nobody listens on. The child gets a file name as its first argument; returns its exit code, its output
    and error together, and what it wrote to that file."""
    import shutil
    import socket
    import tempfile
    folder = tempfile.mkdtemp(prefix="ulum-compositor-functions-")
    try:
        os.mkdir(os.path.join(folder, "ZIRK"))
        ports = []
        for _ in range(3):
            probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            probe.bind(("127.0.0.1", 0))
            ports.append(probe.getsockname()[1])
            probe.close()
        with open(os.path.join(folder, "ZIRK", "ZirkVR.config"), "w") as config:
            config.write("RUNTIME_IPC_PORT=%d\nLOG_SEND_PORT=%d\nCOMPOSITOR_CLIENT_PORT=%d\nAUTOSTART_SERVICE=FALSE\n"
                         "LOG_WRITE_TO_STDOUT=TRUE\n" % tuple(ports))
        results = os.path.join(folder, "results.txt")
        child = subprocess.Popen([sys.executable, "-c", code, results], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, env=dict(os.environ, PROGRAMDATA=folder))
        output = child.communicate()[0].decode("utf-8", "replace")
        written = ""
        if os.path.exists(results):
            with open(results) as source:
                written = source.read()
        return child.returncode, output, written
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# Runs in a child interpreter whose configuration names the fake service and the fake compositor.
SESSION = CHILD_CHECKS + r'''
import threading

def pose_fields(pose):
    q = pose.orientation
    return (pose.id, pose.timestamp, q.x, q.y, q.z, q.w, repr(pose))

# 7: an exchange of the application's headset with the service missed its time-out on a loaded machine,
# which drops the headset's views until its next exchange maps them again.
NOT_MAPPED = 7

def wait_for_render_pose(pose):
    limit = time.time() + 60
    while True:
        result = ulum.Compositor_waitForRenderPose(compositor, pose)
        if int(result) != NOT_MAPPED or time.time() > limit:
            return result

headset = ulum.Zirk_Headset()
caps = ulum.ClientCapabilities.Gaze + ulum.ClientCapabilities.Orientation + ulum.ClientCapabilities.Position
expect("createHeadset", ulum.createHeadset(caps, headset))

compositor = ulum.Zirk_Compositor()
expect("Headset_createCompositor", ulum.Headset_createCompositor(headset, compositor))
# A failed call leaves the object as it was: it still names the compositor made above.
expect("Headset_createCompositor(dead headset)", ulum.Headset_createCompositor(ulum.Zirk_Headset(), compositor), 103)

ready = ulum.Bool(False)
limit = time.time() + 60
while True:
    expect("Compositor_isReady", ulum.Compositor_isReady(compositor, ready))
    if ready.val:
        break
    if time.time() > limit:
        fail("the compositor never became ready")
    time.sleep(0.02)

info = ulum.CompositorLayerCreateInfo()
layer = ulum.CompositorLayer(77, ulum.Vec2i(5, 5))
poll("Compositor_createLayer", lambda: ulum.Compositor_createLayer(compositor, info, layer))
print("layer: %d %dx%d" % (layer.layerId, layer.idealResolutionPerEye.x, layer.idealResolutionPerEye.y))

adapter = ulum.AdapterId(7, 7)
poll("Compositor_getAdapterId", lambda: ulum.Compositor_getAdapterId(compositor, adapter))
print("adapter: %#x %d" % (adapter.lowPart, adapter.highPart))

pose = ulum.Pose()
pose.id = 4000000000
expect("Compositor_waitForRenderPose", wait_for_render_pose(pose))
if pose.id == 4000000000:
    fail("the render pose was not written")
last = ulum.Pose()
expect("Compositor_getLastRenderPose", ulum.Compositor_getLastRenderPose(compositor, last))
if pose_fields(last) != pose_fields(pose):
    fail("the last render pose %r is not the one waited for, %r" % (last, pose))
print("render pose: same")

# Another thread runs while the call waits for the compositor's frame. The interpreter hands its lock over
# only when a thread lets go of it, so the other thread can only have run inside a call that released it.
if hasattr(sys, "setswitchinterval"):
    sys.setswitchinterval(1000.0)
else:
    sys.setcheckinterval(1 << 30)
go = threading.Event()
ran = []
def other():
    go.wait()
    ran.append(True)
thread = threading.Thread(target=other)
thread.daemon = True
thread.start()
go.set()
calls = 0
limit = time.time() + 60  # a failure net: the other thread runs in the first wait that lets it be scheduled
while not ran and time.time() < limit:
    result = ulum.Compositor_waitForRenderPose(compositor, pose)
    if int(result) != NOT_MAPPED:
        expect("Compositor_waitForRenderPose(waiting)", result)
    calls += 1
if not ran:
    fail("no other thread ran during %d waits for the render pose" % calls)
thread.join()
print("other thread ran during the wait")

expect("Compositor_submit(0)", ulum.Compositor_submit(compositor, ulum.CompositorLayerSubmitInfo(layer.layerId), 0), 103)
expect("Compositor_destroy", ulum.Compositor_destroy(compositor))
for name, args in [("Compositor_isReady", (ready,)), ("Compositor_getLastRenderPose", (last,)),
                   ("Compositor_waitForRenderPose", (pose,)), ("Compositor_getAdapterId", (adapter,)),
                   ("Compositor_createLayer", (info, layer)),
                   ("Compositor_submit", (ulum.CompositorLayerSubmitInfo(), 1)), ("Compositor_destroy", ())]:
    expect(name + " after destroy", getattr(ulum, name)(compositor, *args), 103)
expect("Headset_destroy", ulum.Headset_destroy(headset))
print("child: done")
'''


# For a child script: a compositor made from a headset of its own, with a layer once it is ready; the headset is
# destroyed once the compositor is made.
COMPOSITOR_WITH_A_LAYER = r'''
def compositor_with_a_layer():
    maker = ulum.Zirk_Headset()
    expect("createHeadset", ulum.createHeadset(ulum.ClientCapabilities.Orientation, maker))
    compositor = ulum.Zirk_Compositor()
    expect("Headset_createCompositor", ulum.Headset_createCompositor(maker, compositor))
    expect("Headset_destroy(maker)", ulum.Headset_destroy(maker))
    ready = ulum.Bool(False)
    limit = time.time() + 60
    while not ready.val:
        expect("Compositor_isReady", ulum.Compositor_isReady(compositor, ready))
        if time.time() > limit:
            fail("the compositor never became ready")
        time.sleep(0.02)
    poll("Compositor_createLayer",
         lambda: ulum.Compositor_createLayer(compositor, ulum.CompositorLayerCreateInfo(), ulum.CompositorLayer()))
    return compositor
'''


# Runs in a child interpreter: threads wait for render poses on two compositors while the main thread makes
# and destroys headsets, any of which a wait may be reading from when it is destroyed.
HEADSETS_COME_AND_GO = CHILD_CHECKS + COMPOSITOR_WITH_A_LAYER + r'''
import threading

compositors = [compositor_with_a_layer() for _ in range(2)]

stop = threading.Event()
poses = []
def wait(compositor):
    pose = ulum.Pose()
    while not stop.is_set():
        if int(ulum.Compositor_waitForRenderPose(compositor, pose)) == 0:
            poses.append(True)
waiters = [threading.Thread(target=wait, args=(compositors[i % 2],)) for i in range(4)]
for waiter in waiters:
    waiter.start()
for _ in range(60):
    headset = ulum.Zirk_Headset()
    expect("createHeadset", ulum.createHeadset(ulum.ClientCapabilities.Orientation, headset))
    time.sleep(0.005)
    expect("Headset_destroy", ulum.Headset_destroy(headset))
stop.set()
for waiter in waiters:
    waiter.join()
if not poses:
    fail("no wait gave a pose")
for compositor in compositors:
    expect("Compositor_destroy", ulum.Compositor_destroy(compositor))
print("child: done")
'''


# Runs in a child interpreter: makes a layer, prints the /dev/shm names of the layer blocks it maps (the fake
# compositor holds them too) and ends.
LAYER_AND_GO = CHILD_CHECKS + COMPOSITOR_WITH_A_LAYER + r'''
compositor = compositor_with_a_layer()
mapped = set()
with open("/proc/self/maps") as maps:
    for line in maps:
        name = os.path.basename(line.split()[-1])
        if name.startswith("zirk.map.l.") and name.endswith("_layerBlock"):
            mapped.add(name)
for name in sorted(mapped):
    print("block: " + name)
'''


@unittest.skipUnless(os.environ.get("ZIRK_FAKE_RUNTIME_SERVICE") and os.environ.get("ZIRK_FAKE_COMPOSITOR"),
                     "no fake runtime service or fake compositor named")
class AgainstTheFakes(unittest.TestCase):
    WIDTH, HEIGHT = 640, 480

    def setUp(self):
        # A client that falls silent keeps its layers for an hour: only the end of its process lets go of them.
        compositor = FakeCompositor(os.environ["ZIRK_FAKE_COMPOSITOR"], self.WIDTH, self.HEIGHT, client_timeout=3600)
        self.addCleanup(compositor.close)
        service = FakeService(os.environ["ZIRK_FAKE_RUNTIME_SERVICE"], log_to_stdout=True,
                              extra_config=compositor.config_line())
        self.addCleanup(service.close)
        self.service = service

    def test_a_whole_session(self):
        returncode, output = self.service.run_client(SESSION)
        self.assertEqual(returncode, 0, output)
        lines = output.splitlines()
        for line in ("layer: 1 %dx%d" % (self.WIDTH, self.HEIGHT), "adapter: 0x5a17 0", "render pose: same",
                     "other thread ran during the wait", "child: done"):
            self.assertIn(line, lines, output)
        # Count 0 reached the compositor client, which answered it.
        self.assertIn("Group submitted with layerCount set to 0.", output)

    def test_headsets_destroyed_while_waits_read_them(self):
        returncode, output = self.service.run_client(HEADSETS_COME_AND_GO)
        self.assertEqual(returncode, 0, output)
        self.assertIn("child: done", output.splitlines(), output)

    def test_the_layers_of_programs_that_ended_are_let_go(self):
        # A program run again and again against one compositor: each run's layer block goes once the run has
        # ended.
        for run in range(3):
            returncode, output = self.service.run_client(LAYER_AND_GO)
            self.assertEqual(returncode, 0, output)
            blocks = [line[len("block: "):] for line in output.splitlines() if line.startswith("block: ")]
            self.assertEqual(len(blocks), 1, output)
            path = os.path.join("/dev/shm", blocks[0])
            limit = time.time() + 60  # only a broken compositor takes this long
            while os.path.exists(path) and time.time() < limit:
                time.sleep(0.01)
            self.assertFalse(os.path.exists(path), "run %d: %s is still held" % (run, path))


if __name__ == "__main__":
    unittest.main()
