"""A program that ends normally while a daemon thread of its own is inside a module call made without the
interpreter lock ends with exit code 0 and leaves nothing of its own in /dev/shm.

Python 3.8 and later end a thread that asks for the interpreter lock back while the interpreter finalises
(pthread_exit); the thread's call returns meanwhile and asks for it. Its frames are then unwound, and that
unwind must neither end the process (std::terminate) nor touch Python objects without the lock. Python 3.7
and earlier leave such a thread waiting for the lock until the process ends.

Each case starts a child interpreter whose daemon thread loops on one kind of call that can wait (a read
from the service, a wait for the render pose, a submit), notes the /dev/shm names of the objects the child
has descriptors of, and lets the child's main thread end; then it checks the exit code, and that each name
is gone or still held by another process (a fake holds its own objects), with the fakes stopped while it
looks. The submitting thread runs the README's frame-submission program, which needs Python's OpenGL binding
(the system python3); it holds shared textures that no other process holds."""
import os
import sys
import unittest

from fake_service import CHILD_CHECKS
from program_end import HOLD, run_to_its_end, save_readme_program, start_fakes, tell_to_end

try:
    import OpenGL  # noqa: F401  (only whether it is there; the README's program chooses its platform)
    HAS_OPENGL = True
except ImportError:
    HAS_OPENGL = False

# loop_in_a_daemon_thread(call) returns once a daemon thread calls `call` over and over.
LOOP = CHILD_CHECKS + HOLD + r'''
import threading

def loop_in_a_daemon_thread(call):
    started = threading.Event()
    def loop():
        started.set()
        while True:
            call()
    thread = threading.Thread(target=loop)
    thread.daemon = True
    thread.start()
    if not started.wait(60):
        fail("the thread never started")
'''

READING = LOOP + r'''
headset, iod = ulum.Zirk_Headset(), ulum.Float()
expect("createHeadset", ulum.createHeadset(ulum.ClientCapabilities.Orientation, headset))
poll("Headset_getIOD", lambda: ulum.Headset_getIOD(headset, iod))
loop_in_a_daemon_thread(lambda: ulum.Headset_getIOD(headset, iod))
hold_until_told()
'''

WAITING_FOR_THE_RENDER_POSE = LOOP + r'''
headset, compositor, ready = ulum.Zirk_Headset(), ulum.Zirk_Compositor(), ulum.Bool()
expect("createHeadset", ulum.createHeadset(ulum.ClientCapabilities.Orientation, headset))
expect("Headset_createCompositor", ulum.Headset_createCompositor(headset, compositor))
deadline = time.time() + 60
while not (ulum.Compositor_isReady(compositor, ready) == ulum.ErrorCode.None_ and ready.val):
    if time.time() > deadline:
        fail("the compositor is not ready")
    time.sleep(0.02)
layer, pose = ulum.CompositorLayer(), ulum.Pose()
expect("Compositor_createLayer", ulum.Compositor_createLayer(compositor, ulum.CompositorLayerCreateInfo(), layer))
poll("Compositor_waitForRenderPose", lambda: ulum.Compositor_waitForRenderPose(compositor, pose))
loop_in_a_daemon_thread(lambda: ulum.Compositor_waitForRenderPose(compositor, pose))
hold_until_told()
'''

# The README's frame-submission program (argv[1]) in a daemon thread, which after its second frame that the
# library accepted submits that frame over and over; its compositor is never destroyed.
SUBMITTING = HOLD + r'''
import runpy, threading
import ulum

submit = ulum.Compositor_submit
accepted = []
submitting = threading.Event()

def submit_for_ever(*arguments):
    code = submit(*arguments)
    if code == ulum.ErrorCode.None_:
        accepted.append(code)
        if len(accepted) == 2:
            submitting.set()
            while True:
                submit(*arguments)
    return code

ulum.Compositor_submit = submit_for_ever
program = sys.argv[1]
sys.argv = sys.argv[1:]
thread = threading.Thread(target=runpy.run_path, args=(program,))
thread.daemon = True
thread.start()
if not submitting.wait(120):
    sys.exit("the program never submitted two frames")
hold_until_told()
'''


@unittest.skipUnless(os.environ.get("ZIRK_FAKE_RUNTIME_SERVICE") and os.environ.get("ZIRK_FAKE_COMPOSITOR"),
                     "the fakes' programs are not given (run through CTest)")
class ThreadInACallAtExit(unittest.TestCase):
    def setUp(self):
        start_fakes(self, "ulum-thread-at-exit-")

    def end_normally(self, arguments):
        """Runs the child with `arguments` until it is ready, lets it end, and checks how it ended; returns the
        names it held."""
        environment = dict(os.environ, PROGRAMDATA=self.service.folder)
        # The fakes run while the child ends: its thread's call has to return during the finalisation.
        ended = run_to_its_end(arguments, environment, self.folder, [self.service.service, self.compositor.process],
                               tell_to_end, stop_fakes_first=False)
        self.assertEqual(ended.returncode, 0, ended.output)
        self.assertEqual(ended.left, [], "left in /dev/shm with no process holding them, of %s" % ended.held)
        self.assertEqual(ended.fakes_lost, [], "the fakes' objects that went")
        return ended.held

    def test_a_thread_reading_from_the_service(self):
        held = self.end_normally(["-c", READING])
        self.assertNotEqual(held, [], "the headset maps the service's shared memory")

    def test_a_thread_waiting_for_the_render_pose(self):
        held = self.end_normally(["-c", WAITING_FOR_THE_RENDER_POSE])
        self.assertNotEqual(held, [], "the headset maps the service's shared memory")

    @unittest.skipUnless(HAS_OPENGL and sys.version_info >= (3,),
                         "no OpenGL binding for this interpreter (python3-opengl is the system python3's)")
    def test_a_thread_submitting_the_readme_programs_frames(self):
        save_readme_program("submit.py", self.folder)
        held = self.end_normally(["-c", SUBMITTING, "submit.py"])
        textures = [name for name in held if name.startswith("zirk.map.l.zirk.tex.")]
        self.assertGreaterEqual(len(textures), 2, "a shared texture per eye at least, of %s" % held)


if __name__ == "__main__":
    unittest.main()
