"""Objects made by cls.__new__(cls) alone, whose constructor never ran (pickling and subclasses can make
them): every class must give them a default value, never leftover memory, and using them must not crash.
Python 2 refuses to make such objects at all.

The suite runs the checks in child interpreters, each checking every class left in turn and naming each as
it is done with it, so that a crash shows as a failed check of the class it was checking, not as a lost
suite: the next child goes on with the class after it."""
import os
import subprocess
import sys
import textwrap
import unittest

import ulum

# What a child prints once done with a class: "fine <class>" or "FAILED <class>: <why>". Its lines are
# single writes, so that nothing comes between a line's text and its end.
REPORTS = textwrap.dedent(r'''
    from __future__ import print_function
    import os, sys, traceback
    import ulum

    def check_each(check):
        for name in sys.argv[1:]:
            try:
                problem = check(name)
            except Exception:
                problem = traceback.format_exc().strip().splitlines()[-1]
            line = "fine %s\n" % name if problem is None else "FAILED %s: %s\n" % (name, problem)
            os.write(1, line.encode("utf-8"))
''')

# Fills the heap with non-zero bytes and frees them, so that a value allocated without initialisation
# would likely show them; then reads every data attribute of a __new__-made object of the class.
CHILD = REPORTS + textwrap.dedent(r'''
    def fill_heap():
        junk = [ulum.Pose(99, 99, ulum.Quaternion(7, 7, 7, 7), ulum.Vec3(9, 9, 9), ulum.Vec3(9, 9, 9),
                          ulum.Vec3(9, 9, 9), ulum.Vec3(9, 9, 9), ulum.Vec3(9, 9, 9), ulum.Vec3(9, 9, 9))
                for _ in range(2000)]
        text = [ulum.HeadsetHardwareInfo() for _ in range(500)]
        for info in text:
            info.serialNumber = "y" * 300
        del junk, text

    def is_default(value, depth=0):
        if value is None or isinstance(value, (bool, int, float)):
            return not value
        if sys.version_info[0] == 2 and isinstance(value, long):
            return not value
        if isinstance(value, (str, bytes)) or type(value).__name__ == "unicode":
            return len(value) == 0
        if type(value).__name__ == "PyCapsule":
            return False  # a non-null pointer
        if hasattr(type(value), "__members__"):
            return int(value) == 0
        if depth > 3:
            return True
        return all(is_default(getattr(value, name), depth + 1) for name in data_attributes(type(value)))

    def data_attributes(cls):
        return [name for name in sorted(dir(cls))
                if not name.startswith("_") and isinstance(getattr(cls, name), property)]

    def check(name):
        cls = getattr(ulum, name)
        fill_heap()
        if sys.version_info[0] == 2:
            # Python 2 refuses the binding library's __new__ outright: no such object can be made there.
            try:
                cls.__new__(cls)
            except TypeError as error:
                return None if "is not safe" in str(error) else str(error)
        for _ in range(20):
            obj = cls.__new__(cls)
            for attribute in data_attributes(cls):
                value = getattr(obj, attribute)
                if not is_default(value):
                    return "%s.%s reads %r" % (name, attribute, value)
            repr(obj)
        if cls is ulum.HeadsetHardwareInfo:
            obj = cls.__new__(cls)
            for attribute in data_attributes(cls):
                setattr(obj, attribute, "z" * 1000)
                assert getattr(obj, attribute) == "z" * 1000
        return None

    check_each(check)
''')


# Pickles an object of the class with protocols 0 and 1, which rebuild an object from its base type's part:
# the only outcomes allowed are a TypeError from dumps, or an equal copy for a class with a __reduce__ of its
# own (the enums of the 2.7 build).
PICKLE_CHILD = REPORTS + textwrap.dedent(r'''
    import pickle

    def check(name):
        cls = getattr(ulum, name)
        try:
            obj = cls(0) if hasattr(cls, "__members__") else cls()
        except TypeError:
            if sys.version_info[0] == 2:
                return None  # no constructor without arguments, and __new__ is refused there
            obj = cls.__new__(cls)
        own_reduce = cls.__reduce__ is not object.__reduce__
        for protocol in (0, 1):
            try:
                data = pickle.dumps(obj, protocol)
            except TypeError as error:
                if own_reduce or "protocol 2 or higher" not in str(error):
                    return "protocol %d: %s" % (protocol, error)
                continue
            if not own_reduce:
                return "protocol %d pickled" % protocol
            copy = pickle.loads(data)
            assert type(copy) is cls and int(copy) == int(obj), repr(copy)
        return None

    check_each(check)
''')


def failures_of(script, names):
    """Runs script over the classes `names` in child interpreters, a new one after each that ends before it is
    done with them all; an explanation for each class whose check failed or crashed its child."""
    failures = []
    left = list(names)
    while left:
        child = subprocess.Popen([sys.executable, "-c", script] + left, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
        other = []
        for line in child.communicate()[0].decode("utf-8", "replace").splitlines():
            done = line.split(":", 1)[0].split(" ", 1)
            if len(done) == 2 and done[0] in ("fine", "FAILED") and left and done[1] == left[0]:
                left.pop(0)
                if done[0] == "FAILED":
                    failures.append(line)
            else:
                other.append(line)
        said = "\n".join(other)[-300:]
        if left and child.returncode != 0:
            failures.append("%s (exit %d): %s" % (left.pop(0), child.returncode, said))
        elif left:
            failures.append("the child stopped before %s: %s" % (left[0], said))
            break
    return failures


def module_classes():
    return sorted(name for name in dir(ulum) if isinstance(getattr(ulum, name), type))


class UnconstructedObjects(unittest.TestCase):
    def test_every_class_reads_its_default_value(self):
        failures = failures_of(CHILD, module_classes())
        self.assertEqual(failures, [], "\n".join(failures))

    def test_old_pickle_protocols_are_refused_without_a_crash(self):
        failures = failures_of(PICKLE_CHILD, module_classes())
        self.assertEqual(failures, [], "\n".join(failures))

    def test_the_classes_are_all_there(self):
        # The check above covers the module's classes and enums as registered.
        self.assertGreaterEqual(len(module_classes()), 39)


if __name__ == "__main__":
    unittest.main()
