"""Ctrl-C while `import ulum` defines the module: the program gets KeyboardInterrupt, as from any other
import, and ends as interrupted if it does not catch it; an import after it gives the whole module. A signal
handler that imports ulum itself meanwhile leaves that import whole. The program's garbage collection callbacks
never run inside a step of the definition.

Each case runs a child interpreter that loads the test's library ULUM_DEFINITION_STEPS_LIBRARY (the module
calls it after each step of its definition) and has it send SIGINT after a chosen step: the first, one in the
middle, the last. A clean import first tells how many steps there are and what the whole module holds.
Runs on Python 2.7 too.
"""
import os
import signal
import subprocess
import sys
import unittest

CHILD = r'''
from __future__ import print_function
import ctypes, os, signal, sys

# The module's definition calls the test's library after each step: the test hands it that function through
# the module's file, loaded before the import, which then finds it loaded.
steps = ctypes.CDLL(os.environ["ULUM_DEFINITION_STEPS_LIBRARY"])
module_file = ctypes.CDLL(os.environ["ULUM_MODULE_" + os.environ["ULUM_BUILD_TAG"].upper()])
module_file.ulumTestingSetDefinitionStepHook(ctypes.cast(steps.ulumTestingAfterDefinitionStep, ctypes.c_void_p))
ctypes.c_int.in_dll(steps, "ulumTestingInterruptAfterStep").value = int(sys.argv[1])

def describe(module):
    """What a whole module shows: its names, and what its classes and enums hold."""
    lines = []
    for name in sorted(dir(module)):
        value = getattr(module, name)
        lines.append(name)
        if isinstance(value, type):
            lines.append("  " + " ".join(sorted(dir(value))))
            if hasattr(value, "__members__"):
                lines.append("  " + " ".join("%s=%s" % (n, value(int(m))) for n, m in
                                             sorted(value.__members__.items())))
    return lines

if sys.argv[2] == "uncaught":
    import ulum
    print("imported")
    sys.exit(0)
if sys.argv[2] == "caught":
    try:
        import ulum
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
    print("listed" if "ulum" in sys.modules else "not listed")
if sys.argv[2] == "imported by the handler":
    def import_too(signum, frame):
        try:
            import ulum
            print("the handler imported ulum")
        except ImportError as error:
            print("the handler's import: ImportError: %s" % error)
    signal.signal(signal.SIGINT, import_too)
if sys.argv[2] == "collecting":
    import gc
    # A collection of the youngest objects at every chance; each notes how many steps had run.
    collections = []
    def note(phase, info):
        if phase == "start":
            collections.append(ctypes.c_int.in_dll(steps, "ulumTestingStepsRun").value)
    gc.callbacks.append(note)
    gc.set_threshold(1, 1000000, 1000000)
import ulum
if sys.argv[2] == "collecting":
    gc.set_threshold(700, 10, 10)
    gc.callbacks.remove(note)
    total = ctypes.c_int.in_dll(steps, "ulumTestingStepsRun").value
    print("collections: %s; after steps %s" % ("some" if collections else "none",
                                              sorted(set(run for run in collections if 0 < run < total))))
print("steps: %d" % ctypes.c_int.in_dll(steps, "ulumTestingStepsRun").value)
print("\n".join(describe(ulum)))
'''


def interrupted_exit_code():
    """How this interpreter ends on an uncaught KeyboardInterrupt: killed by SIGINT from 3.8 on."""
    return -signal.SIGINT if sys.version_info >= (3, 8) else 1


def run_child(step, mode):
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(step), mode], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    out, err = child.communicate()
    return child.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


@unittest.skipUnless(os.environ.get("ULUM_DEFINITION_STEPS_LIBRARY"),
                     "the test's library is not given (run through CTest)")
class InterruptedImport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        code, out, err = run_child(-1, "clean")
        assert code == 0, out + err
        cls.whole = out
        cls.steps = int(out.split("steps: ", 1)[1].split("\n", 1)[0])

    def chosen_steps(self):
        self.assertGreater(self.steps, 30, self.whole)
        return [0, self.steps // 2, self.steps - 1]

    def test_the_program_gets_keyboard_interrupt_and_a_second_import_gives_the_whole_module(self):
        for step in self.chosen_steps():
            code, out, err = run_child(step, "caught")
            self.assertEqual(code, 0, "after step %d: %s%s" % (step, out, err))
            self.assertEqual(out, "KeyboardInterrupt\nnot listed\n" + self.whole, "after step %d: %s" % (step, err))

    def test_an_import_by_the_signal_handler_during_the_definition_leaves_the_first_import_whole(self):
        # Python 3 runs the module's entry again for the handler's import; Python 2 gives it the module as far
        # as it is defined, which it lists before the definition.
        if sys.version_info >= (3,):
            handler = ("the handler's import: ImportError: ulum cannot be imported while an import of it is "
                       "defining it in this thread (here from code that runs during that import: a signal "
                       "handler, a garbage collection callback or a __del__ method); import it once that import "
                       "has finished\n")
        else:
            handler = "the handler imported ulum\n"
        for step in self.chosen_steps():
            code, out, err = run_child(step, "imported by the handler")
            self.assertEqual(code, 0, "after step %d: %s%s" % (step, out, err))
            self.assertEqual(out, handler + self.whole, "after step %d: %s" % (step, err))

    @unittest.skipIf(sys.version_info < (3, 8), "Python 3.7 and earlier never end a thread that asks for the "
                     "interpreter lock while the interpreter finalises, so the module leaves collection on")
    def test_no_garbage_collection_runs_inside_a_step(self):
        # Python code run there may let go of the interpreter lock; a thread that asks for it back while the
        # interpreter finalises is ended, and the binding library's frames are unwound without the lock.
        code, out, err = run_child(-1, "collecting")
        self.assertEqual(code, 0, out + err)
        self.assertEqual(out, "collections: some; after steps []\n" + self.whole, err)

    def test_an_uncaught_interrupt_ends_the_program_as_interrupted(self):
        for step in self.chosen_steps():
            code, out, err = run_child(step, "uncaught")
            self.assertEqual(code, interrupted_exit_code(), "after step %d: %s%s" % (step, out, err))
            self.assertEqual(out, "")
            self.assertEqual(err.strip().splitlines()[-1], "KeyboardInterrupt", "after step %d: %s" % (step, err))


if __name__ == "__main__":
    unittest.main()
