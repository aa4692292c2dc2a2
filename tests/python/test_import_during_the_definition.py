"""An import of ulum made while its first import is defining it is refused with an ImportError that says
whether it came from the defining thread itself (code run during the definition) or from another thread that
did not wait for the first import; the first import gives the whole module all the same, and an import after
it gives that module. The module is not in sys.modules until it is defined (on Python 2.7 too, which lists a
module before its definition unless the module takes itself out).

Each case runs a child interpreter whose import of ulum runs in the main thread or in a thread of its own.
The child hands the module a Python function (through ctypes and the module's exported
ulumTestingSetDefinitionStepHook) that runs in the defining thread after a chosen step: it imports ulum
itself, or has a helper thread import it and waits until that thread has. The helper makes the module as
importlib.util.module_from_spec with spec.loader.exec_module does (imp.load_dynamic on Python 2), which takes
no import lock: an import statement would wait for the first import, which waits for it. Runs on Python 2.7
too.
"""
import os
import subprocess
import sys
import unittest

CHILD = r'''
from __future__ import print_function
import ctypes, os, sys, threading

definer, importer, chosen = sys.argv[1], sys.argv[2], int(sys.argv[3])

if sys.version_info[0] >= 3:
    import importlib.util
    spec = importlib.util.find_spec("ulum")

    def make_module():
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module
else:
    import imp
    found, path, _ = imp.find_module("ulum")
    if found is not None:
        found.close()

    def make_module():
        return imp.load_dynamic("ulum", path)

def outcome(load):
    try:
        return load()
    except ImportError as error:
        return "ImportError: %s" % error

lines = []
steps = []
asked = []
requested, answered = threading.Event(), threading.Event()

def helper():
    # No import statement here: the thread runs while the first import holds the import lock.
    requested.wait()
    if asked:
        lines.append("the import during the definition: %s" % outcome(make_module))
    answered.set()

def after_step(step):
    steps.append(step)
    if step != chosen:
        return
    lines.append("listed during the definition: %s" % ("ulum" in sys.modules))
    if importer == "the defining thread":
        lines.append("the import during the definition: %s" % outcome(lambda: __import__("ulum")))
    else:
        asked.append(step)
        requested.set()
        answered.wait()

hook = ctypes.CFUNCTYPE(None, ctypes.c_int)(after_step)
module_file = ctypes.CDLL(os.environ["ULUM_MODULE_" + os.environ["ULUM_BUILD_TAG"].upper()])
module_file.ulumTestingSetDefinitionStepHook(ctypes.cast(hook, ctypes.c_void_p))

helping = threading.Thread(target=helper)
helping.start()
if definer == "the main thread":
    import ulum
else:
    defining = threading.Thread(target=__import__, args=("ulum",))
    defining.start()
    defining.join()
    import ulum
requested.set()  # the helper's end, if the hook never asked it
helping.join()
for line in lines:
    print(line)
# What the refusal tells the other thread to do: import it again once the first import has finished.
again = outcome(make_module)
print("an import after it: %s" % (again if isinstance(again, str) else "the same classes: %s" % (
    again.Zirk_Headset is ulum.Zirk_Headset and again.Vec3 is ulum.Vec3)))
print("steps: %d" % len(steps))
print(" ".join(sorted(dir(ulum))))
'''

IN_THIS_THREAD = (
    "ImportError: ulum cannot be imported while an import of it is defining it in this thread (here from code "
    "that runs during that import: a signal handler, a garbage collection callback or a __del__ method); "
    "import it once that import has finished")

IN_ANOTHER_THREAD = (
    "ImportError: ulum cannot be imported while an import of it in another thread is defining it: one of the "
    "two imports did not take the import system's lock, on which an import statement waits (%s); import ulum "
    "once before starting the threads that import it, or import it in this thread again once that import has "
    "finished" % ("importlib.util.module_from_spec with spec.loader.exec_module takes none"
                  if sys.version_info[0] >= 3 else "imp.load_dynamic and imp.load_module take none"))


def run_child(definer, importer, step):
    child = subprocess.Popen([sys.executable, "-c", CHILD, definer, importer, str(step)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate()
    return child.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


@unittest.skipUnless(os.environ.get("ULUM_MODULE_" + os.environ.get("ULUM_BUILD_TAG", "").upper()),
                     "the module's file is not given (run through CTest)")
class ImportDuringTheDefinition(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        code, out, err = run_child("the main thread", "nobody", -1)
        assert code == 0, out + err
        cls.whole = out[out.index("steps: "):]
        cls.steps = int(out.split("steps: ", 1)[1].split("\n", 1)[0])

    def test_the_refusal_names_the_thread_whose_import_is_refused_and_the_first_import_completes(self):
        self.assertGreater(self.steps, 30, self.whole)
        cases = [
            # the thread that defines the module, the one whose import is refused, the refusal
            ("the main thread", "the defining thread", IN_THIS_THREAD),
            ("the main thread", "another thread", IN_ANOTHER_THREAD),
            ("a thread of its own", "the defining thread", IN_THIS_THREAD),
            ("a thread of its own", "another thread", IN_ANOTHER_THREAD),
        ]
        for definer, importer, refusal in cases:
            for step in (0, self.steps // 2, self.steps - 1):
                code, out, err = run_child(definer, importer, step)
                what = "%s defines, %s imports after step %d: %s%s" % (definer, importer, step, out, err)
                self.assertEqual(code, 0, what)
                self.assertEqual(out, "listed during the definition: False\n"
                                      "the import during the definition: %s\n"
                                      "an import after it: the same classes: True\n" % refusal + self.whole, what)


if __name__ == "__main__":
    unittest.main()
