"""A Python program stopped by Ctrl-C (an uncaught KeyboardInterrupt) leaves nothing of its own in /dev/shm.

Python 3.8 and later end such a program by killing it with SIGINT once the interpreter has finalised, past
the platform library's own release at the end of the process; the module lets go of the process's named
objects at the end of the interpreter instead. Python 3.7 and earlier end such a program normally.

Each case starts a child interpreter that says when it is where the case wants it, and waits there to be
interrupted. The case notes the /dev/shm names of the objects the child has descriptors of, stops the fakes
for the moment (so that no process of the library removes what the child leaves), sends SIGINT, and checks
that each name is gone or still held by another process (a fake holds its own objects).

The README's frame-submission program holds objects no other process holds (its shared textures); it runs
where Python's OpenGL binding is (the system python3). Every interpreter runs the headset case, whose
objects are the service's: it shows how each interpreter ends on Ctrl-C. Both check that the fakes' own
objects are still there: the release at the end of the interpreter leaves what others hold to them."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from fake_compositor import FakeCompositor
from fake_service import CHILD_CHECKS, FakeService

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from shared_objects_left import not_held  # noqa: E402

try:
    import OpenGL  # noqa: F401  (only whether it is there; the README's program chooses its platform)
    HAS_OPENGL = True
except ImportError:
    HAS_OPENGL = False

SHM = "/dev/shm"
# Failure nets for a hang only: a child that never gets where it is wanted, or never ends after SIGINT.
READY_SECONDS = 120
END_SECONDS = 60

# hold_until_interrupted() tells the case that the child is where the case wants it (an empty file at
# READY_FILE), then waits there for SIGINT; a child never interrupted ends by itself after a while.
HOLD = r'''
import os, sys, time

def hold_until_interrupted():
    open(os.environ["READY_FILE"], "w").close()
    deadline = time.time() + 300
    while time.time() < deadline:
        time.sleep(0.1)
    sys.exit("no SIGINT came")
'''

# Runs the README's frame-submission program (argv[1]) and holds it after its second frame that the library
# accepted: in its frame loop, with its layer made and the textures of both of the layer's buffers shared.
SUBMISSION_HELD_IN_ITS_FRAME_LOOP = HOLD + r'''
import runpy
import ulum

submit = ulum.Compositor_submit
accepted = []

def submit_then_hold(*arguments):
    code = submit(*arguments)
    if code == ulum.ErrorCode.None_:
        accepted.append(code)
        if len(accepted) == 2:
            hold_until_interrupted()
    return code

ulum.Compositor_submit = submit_then_hold
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
'''

# A headset whose data has arrived (it has mapped the service's shared memory), held while sleeping.
HEADSET_HELD_WHILE_SLEEPING = CHILD_CHECKS + HOLD + r'''
headset, pose = ulum.Zirk_Headset(), ulum.Pose()
expect("createHeadset", ulum.createHeadset(ulum.ClientCapabilities.Orientation, headset))
poll("Headset_getLatestPose", lambda: ulum.Headset_getLatestPose(headset, pose))
hold_until_interrupted()
'''


def names_held_by(pid):
    """The zirk.* names in /dev/shm whose objects the process has descriptors of. Matched by inode: an object
    made complete before it got its name (a shared texture) has a descriptor link without the name."""
    folder = "/proc/%d/fd" % pid
    objects = set()
    for fd in os.listdir(folder):
        try:
            st = os.stat(os.path.join(folder, fd))
        except OSError:
            continue  # closed meanwhile
        objects.add((st.st_dev, st.st_ino))
    names = []
    for name in sorted(os.listdir(SHM)):
        try:
            st = os.lstat(os.path.join(SHM, name))
        except OSError:
            continue
        if name.startswith("zirk.") and (st.st_dev, st.st_ino) in objects:
            names.append(name)
    return names


def wait_for(condition, seconds):
    deadline = time.time() + seconds
    while not condition():
        if time.time() > deadline:
            return False
        time.sleep(0.01)
    return True


def interrupted_exit_code():
    """How this interpreter ends on an uncaught KeyboardInterrupt: killed by SIGINT from 3.8 on."""
    return -signal.SIGINT if sys.version_info >= (3, 8) else 1


@unittest.skipUnless(os.environ.get("ZIRK_FAKE_RUNTIME_SERVICE") and os.environ.get("ZIRK_FAKE_COMPOSITOR"),
                     "the fakes' programs are not given (run through CTest)")
class InterruptedProgram(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="ulum-interrupted-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.compositor = FakeCompositor(os.environ["ZIRK_FAKE_COMPOSITOR"], 64, 48)
        self.addCleanup(self.compositor.close)
        self.service = FakeService(os.environ["ZIRK_FAKE_RUNTIME_SERVICE"], log_to_stdout=True,
                                   extra_config=self.compositor.config_line())
        self.addCleanup(self.service.close)

    def interrupt(self, arguments):
        """Runs the child interpreter with `arguments` until it is ready, then interrupts it; returns its exit
        code, the names it held, those of them that are left with no process holding them (removed, so that
        the case leaves nothing behind) and those of the fakes' objects that are gone."""
        ready = os.path.join(self.folder, "ready")
        output_path = os.path.join(self.folder, "child.out")
        environment = dict(os.environ, PROGRAMDATA=self.service.folder, READY_FILE=ready)
        with open(output_path, "w") as output:
            child = subprocess.Popen([sys.executable] + arguments, stdout=output, stderr=subprocess.STDOUT,
                                     cwd=self.folder, env=environment)
        try:
            if not wait_for(lambda: os.path.exists(ready) or child.poll() is not None, READY_SECONDS):
                self.fail("the child never got ready:\n" + self.output_of(output_path))
            if child.poll() is not None:
                self.fail("the child ended (exit code %d) before it got ready:\n%s"
                          % (child.returncode, self.output_of(output_path)))
            held = names_held_by(child.pid)
            fakes = [self.service.service, self.compositor.process]
            fakes_held = set(name for fake in fakes for name in names_held_by(fake.pid))
            for fake in fakes:
                os.kill(fake.pid, signal.SIGSTOP)
            try:
                child.send_signal(signal.SIGINT)
                if not wait_for(lambda: child.poll() is not None, END_SECONDS):
                    self.fail("the child did not end after SIGINT:\n" + self.output_of(output_path))
                left = [name for name in held if not_held(os.path.join(SHM, name))]
                fakes_lost = sorted(name for name in fakes_held if not os.path.exists(os.path.join(SHM, name)))
            finally:
                for fake in fakes:
                    os.kill(fake.pid, signal.SIGCONT)
            for name in left:
                os.unlink(os.path.join(SHM, name))
            return child.returncode, held, left, fakes_lost
        finally:
            if child.poll() is None:
                child.kill()
            child.wait()

    def output_of(self, path):
        with open(path) as output:
            return output.read()

    def check_nothing_left(self, returncode, held, left, fakes_lost):
        output = self.output_of(os.path.join(self.folder, "child.out"))
        self.assertEqual(returncode, interrupted_exit_code(), output)
        self.assertIn("KeyboardInterrupt", output)
        self.assertEqual(left, [], "left in %s with no process holding them, of %s" % (SHM, held))
        self.assertEqual(fakes_lost, [], "the fakes' objects that went")

    @unittest.skipUnless(HAS_OPENGL and sys.version_info >= (3,),
                         "no OpenGL binding for this interpreter (python3-opengl is the system python3's)")
    def test_the_readme_submission_program_interrupted_in_its_frame_loop(self):
        sys.path.insert(0, os.path.join(HERE, "..", "readme"))
        from readme_snippets import program_saved_as
        with open(os.path.join(HERE, "..", "..", "README.md")) as readme:
            program = program_saved_as(readme.read(), "submit.py")
        with open(os.path.join(self.folder, "submit.py"), "w") as saved:
            saved.write(program)

        ended = self.interrupt(["-c", SUBMISSION_HELD_IN_ITS_FRAME_LOOP, "submit.py"])
        textures = [name for name in ended[1] if name.startswith("zirk.map.l.zirk.tex.")]
        self.assertGreaterEqual(len(textures), 2, "a shared texture per eye at least, of %s" % ended[1])
        self.check_nothing_left(*ended)

    def test_a_program_with_a_headset_interrupted_while_it_sleeps(self):
        ended = self.interrupt(["-c", HEADSET_HELD_WHILE_SLEEPING])
        self.assertNotEqual(ended[1], [], "the headset maps the service's shared memory")
        self.check_nothing_left(*ended)


if __name__ == "__main__":
    unittest.main()
