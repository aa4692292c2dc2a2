"""Ctrl-C while `import ulum` defines the module: the program gets KeyboardInterrupt, as from any other
import, and ends as interrupted if it does not catch it; an import after it gives the whole module.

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
import ctypes, os, sys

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
import ulum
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

    def test_an_uncaught_interrupt_ends_the_program_as_interrupted(self):
        for step in self.chosen_steps():
            code, out, err = run_child(step, "uncaught")
            self.assertEqual(code, interrupted_exit_code(), "after step %d: %s%s" % (step, out, err))
            self.assertEqual(out, "")
            self.assertEqual(err.strip().splitlines()[-1], "KeyboardInterrupt", "after step %d: %s" % (step, err))


if __name__ == "__main__":
    unittest.main()
