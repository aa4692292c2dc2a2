"""The module functions whose C call can wait run it without the interpreter lock: another Python thread
goes on meanwhile, and an out-object the call leaves alone keeps what that thread gave it.

The wait here is one with no deadline of its own: the call's log line on a console pipe that is full. Every
call below with a never-filled handle writes "Invalid object: ..." to stderr (logText its own line), and
the child interpreter's stderr is a pipe filled to the brim first, so the call waits inside the C
interface until a second Python thread reads the pipe. That thread can only run if the call has let go
of the interpreter lock; if it has not, the child never ends and the parent's failure net stops it. The
child also stops the interpreter's periodic hand-over of the lock, so that the second thread first runs
Python code while the call waits, never before it starts.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

# The failure net for a child that never ends (a call that kept the lock while it waited).
CHILD_LIMIT_SECONDS = 60

CHILD = r'''
import errno, fcntl, os, sys, threading
import ulum

# The report goes to the parent on stdout alone: the library's own console lines go elsewhere.
report = os.fdopen(os.dup(1), "w")
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)

def say(text):
    report.write(text + "\n")
    report.flush()

if hasattr(sys, "setswitchinterval"):
    sys.setswitchinterval(1000.0)
else:
    sys.setcheckinterval(1 << 30)

read_end, write_end = os.pipe()

def fill_pipe():
    flags = fcntl.fcntl(write_end, fcntl.F_GETFL)
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    try:
        for size in (4096, 1):
            while True:
                try:
                    os.write(write_end, b"." * size)
                except OSError as error:
                    if error.errno not in (errno.EAGAIN, errno.EWOULDBLOCK):
                        raise
                    break
    finally:
        fcntl.fcntl(write_end, fcntl.F_SETFL, flags)

def drain_through(marker):
    seen = b""
    while True:
        seen += os.read(read_end, 65536)
        at = seen.find(marker)
        if at >= 0 and seen.find(b"\n", at) >= 0:
            return

def call_while_another_thread_drains(function, args, marker, meanwhile):
    go = threading.Event()
    done = []
    def other():
        go.wait()
        if meanwhile is not None:
            meanwhile()
        drain_through(marker)
        done.append(True)
    thread = threading.Thread(target=other)
    thread.daemon = True
    thread.start()
    fill_pipe()
    go.set()
    result = function(*args)
    thread.join()
    return result, bool(done)

h, r, c = ulum.Zirk_Headset(), ulum.Zirk_ResearchHeadset(), ulum.Zirk_Compositor()
versions, params, image = ulum.Versions(), ulum.ProjectionParams(), ulum.BitmapImage()
INVALID = b"Invalid object: "

def set_major():
    versions.clientMajor = 77

def set_left():
    params.left = 0.5

def set_timestamp():
    image.timestamp = 5

layer, pose, submit = ulum.CompositorLayer(), ulum.Pose(), ulum.CompositorLayerSubmitInfo()
submit.left.texInfo = ulum.DX11Texture().parent

def set_layer_id():
    layer.layerId = 9

def set_pose_id():
    pose.id = 9

def drop_texture():
    # The call holds the texture it was given; letting go of it here frees nothing the call reads.
    submit.left.texInfo = None

# (function, arguments, its stderr line, what the other thread does first, what must hold afterwards)
CASES = [
    ("logText", (ulum.LogLevel.Error, b"released: logText"), b"released: logText", None, None),
    ("Headset_destroy", (h,), INVALID, None, None),
    ("Headset_checkSoftwareVersions", (h,), INVALID, None, None),
    ("Headset_getSoftwareVersions", (h, versions), INVALID, set_major, lambda: versions.clientMajor == 77),
    ("Headset_getHardwareInfo", (h, ulum.HeadsetHardwareInfo()), INVALID, None, None),
    ("Headset_waitForNextEyeFrame", (h,), INVALID, None, None),
    ("Headset_isEyeTrackingCalibrating", (h, ulum.Bool()), INVALID, None, None),
    ("Headset_tareOrientationSensor", (h,), INVALID, None, None),
    ("Headset_tarePositionSensors", (h,), INVALID, None, None),
    ("Headset_getProjectionMatricesLH", (h, 0.1, 100.0, ulum.Matrix44(), ulum.Matrix44()), INVALID, None, None),
    ("Headset_getProjectionMatricesRH", (h, 0.1, 100.0, ulum.Matrix44(), ulum.Matrix44()), INVALID, None, None),
    ("Headset_getRawProjectionValues", (h, params, ulum.ProjectionParams()), INVALID, set_left,
     lambda: params.left == 0.5),
    ("Headset_getEyeToHeadMatrices", (h, ulum.Matrix44(), ulum.Matrix44()), INVALID, None, None),
    ("Headset_getIOD", (h, ulum.Float()), INVALID, None, None),
    ("Headset_ensureEyeTrackingCalibration", (h,), INVALID, None, None),
    ("Headset_startEyeTrackingCalibration", (h, True), INVALID, None, None),
    ("Headset_stopEyeTrackingCalibration", (h,), INVALID, None, None),
    ("ResearchHeadset_registerCapabilities", (r, ulum.ResearchCapabilities.EyeImage), INVALID, None, None),
    ("ResearchHeadset_unregisterCapabilities", (r, ulum.ResearchCapabilities.EyeImage), INVALID, None, None),
    ("ResearchHeadset_getImage", (r, ulum.ImageType.StereoEye, image), INVALID, set_timestamp,
     lambda: image.timestamp == 5),
    ("Headset_createCompositor", (h, c), INVALID, None, None),
    ("Compositor_destroy", (c,), INVALID, None, None),
    ("Compositor_createLayer", (c, ulum.CompositorLayerCreateInfo(), layer), INVALID, set_layer_id,
     lambda: layer.layerId == 9),
    ("Compositor_submit", (c, submit, 1), INVALID, drop_texture, None),
    ("Compositor_waitForRenderPose", (c, pose), INVALID, set_pose_id, lambda: pose.id == 9),
    ("Compositor_getAdapterId", (c, ulum.AdapterId()), INVALID, None, None),
]

saved_stderr = os.dup(2)
os.dup2(write_end, 2)
try:
    for name, args, marker, meanwhile, holds in CASES:
        say("calling " + name)
        result, drained = call_while_another_thread_drains(getattr(ulum, name), args, marker, meanwhile)
        wanted = 0 if name == "logText" else 103
        if int(result) != wanted or not drained:
            say("FAILED: %s gave %r (drained: %r)" % (name, result, drained))
        elif holds is not None and not holds():
            say("FAILED: %s wrote back over what the other thread set" % name)
        else:
            say("released " + name)
finally:
    os.dup2(saved_stderr, 2)
say("child: done")
'''


def free_port():
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]
    finally:
        probe.close()


class ReleasedCallsTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="ulum-released-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        os.mkdir(os.path.join(self.folder, "ZIRK"))
        # Ports nobody listens on: nothing here talks to a peer.
        with open(os.path.join(self.folder, "ZIRK", "ZirkVR.config"), "w") as config:
            config.write("RUNTIME_IPC_PORT=%d\nLOG_SEND_PORT=%d\nAUTOSTART_SERVICE=FALSE\nLOG_WRITE_TO_STDOUT=TRUE\n"
                         % (free_port(), free_port()))

    def test_other_threads_run_while_a_call_waits(self):
        child = subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=dict(os.environ, PROGRAMDATA=self.folder))
        stopped = []

        def stop():
            stopped.append(True)
            child.kill()

        net = threading.Timer(CHILD_LIMIT_SECONDS, stop)
        net.start()
        try:
            out, err = child.communicate()
        finally:
            net.cancel()
        output = (out + b"\n--- stderr after the calls:\n" + err).decode("utf-8", "replace")
        lines = out.decode("utf-8", "replace").splitlines()
        self.assertFalse(stopped, "the child never ended: a call kept the interpreter lock while it waited\n"
                         + output)
        self.assertEqual(child.returncode, 0, output)
        self.assertFalse([line for line in lines if line.startswith("FAILED")], output)
        for name in ("logText", "Headset_destroy", "Headset_getSoftwareVersions", "Headset_waitForNextEyeFrame",
                     "Headset_getRawProjectionValues", "ResearchHeadset_getImage", "Compositor_submit",
                     "Compositor_waitForRenderPose"):
            self.assertIn("released " + name, lines, output)
        self.assertEqual(sum(1 for line in lines if line.startswith("released ")), 26, output)
        self.assertIn("child: done", lines, output)


if __name__ == "__main__":
    unittest.main()
