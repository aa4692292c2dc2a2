"""Ctrl-C while `import ulum` defines the module: the program gets KeyboardInterrupt, as from any other
import, and ends as interrupted if it does not catch it; an import after it gives the whole module. A signal
handler that imports ulum itself meanwhile is refused and leaves that import whole. The program's garbage
collection callbacks never run inside a step of the definition. While the program, or gc.garbage under
gc.DEBUG_SAVEALL, keeps a class of the interrupted import alive, an import after it is refused with an
ImportError that says so and what to do; done, the import gives the whole module.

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
        print("listed during the definition: %s" % ("ulum" in sys.modules))
        try:
            import ulum
            print("the handler imported ulum")
        except ImportError as error:
            print("the handler's import: ImportError: %s" % error)
    signal.signal(signal.SIGINT, import_too)
if sys.argv[2] in ("saving all garbage", "holding a class", "holding an object"):
    import gc
    kept = []
    if sys.argv[2] == "saving all garbage":
        gc.set_debug(gc.DEBUG_SAVEALL)
    else:
        def keep_and_interrupt(signum, frame):
            # The class named, as the definition has made it so far; or an object of it.
            kept.extend(found if sys.argv[2] == "holding a class" else found() for found in gc.get_objects()
                        if isinstance(found, type) and found.__name__ == sys.argv[3] and
                        getattr(found, "__module__", None) == "ulum")
            raise KeyboardInterrupt
        signal.signal(signal.SIGINT, keep_and_interrupt)
    try:
        import ulum
    except KeyboardInterrupt:
        print("KeyboardInterrupt; kept: %d" % len(kept))
    try:
        import ulum
        print("the retry imported ulum")
    except ImportError as error:
        print("the retry: ImportError: %s" % error)
    # What the error says to do.
    gc.set_debug(0)
    del gc.garbage[:]
    del kept[:]
    gc.collect()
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


def run_child(step, mode, *more):
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(step), mode] + list(more), stdout=subprocess.PIPE,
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
        # Python 2 would give it the module as far as it is defined, were the module listed before it is
        # defined, as Python 2 lists a module it makes.
        handler = ("listed during the definition: False\n"
                   "the handler's import: ImportError: ulum cannot be imported while an import of it is defining it "
                   "in this thread (here from code that runs during that import: a signal handler, a garbage "
                   "collection callback or a __del__ method); import it once that import has finished\n")
        for step in self.chosen_steps():
            code, out, err = run_child(step, "imported by the handler")
            self.assertEqual(code, 0, "after step %d: %s%s" % (step, out, err))
            self.assertEqual(out, handler + self.whole, "after step %d: %s" % (step, err))

    def test_a_class_of_the_interrupted_import_kept_alive_is_named_in_the_refusal_of_the_next(self):
        middle, last = self.chosen_steps()[1:]
        cases = [
            # what keeps a class alive, after which step the import is interrupted, the class named
            ("saving all garbage", 0, "Zirk_Headset"),
            ("saving all garbage", last, "Zirk_Headset"),
            ("holding a class", middle, "Vec3"),  # the retry defines the classes before it, then fails
            ("holding an object", last, "Pose"),
        ]
        for mode, step, name in cases:
            code, out, err = run_child(step, mode, name)
            what = "%s, after step %d: %s%s" % (mode, step, out, err)
            self.assertEqual(code, 0, what)
            self.assertEqual(out, (
                "KeyboardInterrupt; kept: %d\n"
                "the retry: ImportError: ulum cannot be defined again in this process: its class %s from an earlier "
                "import of it that failed is still alive (the program holds it or an object of it, or gc.garbage "
                "does under gc.DEBUG_SAVEALL), and the binding library registers a class once per process. Let go "
                "of the objects of that import (with gc.DEBUG_SAVEALL off and gc.garbage emptied), collect them "
                "with gc.collect() and import ulum again, or start a new process (generic_type: type \"%s\" is "
                "already registered!)\n" % (0 if mode == "saving all garbage" else 1, name, name)) + self.whole,
                what)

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
