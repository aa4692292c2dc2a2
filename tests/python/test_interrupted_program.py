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
import signal
import sys
import unittest

from fake_service import CHILD_CHECKS
from program_end import HOLD, run_to_its_end, save_readme_program, start_fakes

try:
    import OpenGL  # noqa: F401  (only whether it is there; the README's program chooses its platform)
    HAS_OPENGL = True
except ImportError:
    HAS_OPENGL = False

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
            hold_until_told()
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
hold_until_told()
'''


def interrupted_exit_code():
    """How this interpreter ends on an uncaught KeyboardInterrupt: killed by SIGINT from 3.8 on."""
    return -signal.SIGINT if sys.version_info >= (3, 8) else 1


@unittest.skipUnless(os.environ.get("ZIRK_FAKE_RUNTIME_SERVICE") and os.environ.get("ZIRK_FAKE_COMPOSITOR"),
                     "the fakes' programs are not given (run through CTest)")
class InterruptedProgram(unittest.TestCase):
    def setUp(self):
        start_fakes(self, "ulum-interrupted-")

    def interrupt(self, arguments):
        """Runs the child interpreter with `arguments` until it is ready, then interrupts it (program_end)."""
        environment = dict(os.environ, PROGRAMDATA=self.service.folder)
        return run_to_its_end(arguments, environment, self.folder, [self.service.service, self.compositor.process],
                              lambda child: child.send_signal(signal.SIGINT), stop_fakes_first=True)

    def check_nothing_left(self, ended):
        self.assertEqual(ended.returncode, interrupted_exit_code(), ended.output)
        self.assertIn("KeyboardInterrupt", ended.output)
        self.assertEqual(ended.left, [], "left in /dev/shm with no process holding them, of %s" % ended.held)
        self.assertEqual(ended.fakes_lost, [], "the fakes' objects that went")

    @unittest.skipUnless(HAS_OPENGL and sys.version_info >= (3,),
                         "no OpenGL binding for this interpreter (python3-opengl is the system python3's)")
    def test_the_readme_submission_program_interrupted_in_its_frame_loop(self):
        save_readme_program("submit.py", self.folder)
        ended = self.interrupt(["-c", SUBMISSION_HELD_IN_ITS_FRAME_LOOP, "submit.py"])
        textures = [name for name in ended.held if name.startswith("zirk.map.l.zirk.tex.")]
        self.assertGreaterEqual(len(textures), 2, "a shared texture per eye at least, of %s" % ended.held)
        self.check_nothing_left(ended)

    def test_a_program_with_a_headset_interrupted_while_it_sleeps(self):
        ended = self.interrupt(["-c", HEADSET_HELD_WHILE_SLEEPING])
        self.assertNotEqual(ended.held, [], "the headset maps the service's shared memory")
        self.check_nothing_left(ended)


if __name__ == "__main__":
    unittest.main()
