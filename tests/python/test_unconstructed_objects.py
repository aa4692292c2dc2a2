"""Objects made by cls.__new__(cls) alone, whose constructor never ran (pickling and subclasses can make
them): every class must give them a default value, never leftover memory, and using them must not crash.
Python 2 refuses to make such objects at all.

The suite runs each check in a child interpreter so that a crash shows as a failed check, not as a lost
suite."""
import os
import subprocess
import sys
import textwrap
import unittest

import ulum

# Fills the heap with non-zero bytes and frees them, so that a value allocated without initialisation
# would likely show them; then reads every data attribute of a __new__-made object of each class.
CHILD = textwrap.dedent(r'''
    from __future__ import print_function
    import sys
    import ulum

    junk = [ulum.Pose(99, 99, ulum.Quaternion(7, 7, 7, 7), ulum.Vec3(9, 9, 9), ulum.Vec3(9, 9, 9), ulum.Vec3(9, 9, 9),
                      ulum.Vec3(9, 9, 9), ulum.Vec3(9, 9, 9), ulum.Vec3(9, 9, 9)) for _ in range(2000)]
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

    cls = getattr(ulum, sys.argv[1])
    if sys.version_info[0] == 2:
        # Python 2 refuses the binding library's __new__ outright: no such object can be made there.
        try:
            cls.__new__(cls)
        except TypeError as error:
            print("fine" if "is not safe" in str(error) else error)
        sys.exit(0)
    for _ in range(20):
        obj = cls.__new__(cls)
        for name in data_attributes(cls):
            value = getattr(obj, name)
            if not is_default(value):
                print("%s.%s reads %r" % (sys.argv[1], name, value))
                sys.exit(1)
        repr(obj)
    if cls is ulum.HeadsetHardwareInfo:
        obj = cls.__new__(cls)
        for name in data_attributes(cls):
            setattr(obj, name, "z" * 1000)
            assert getattr(obj, name) == "z" * 1000
    print("fine")
''')


def module_classes():
    return sorted(name for name in dir(ulum) if isinstance(getattr(ulum, name), type))


class UnconstructedObjects(unittest.TestCase):
    def test_every_class_reads_its_default_value(self):
        failures = []
        for name in module_classes():
            child = subprocess.Popen([sys.executable, "-c", CHILD, name], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
            output = child.communicate()[0].decode("utf-8", "replace")
            if child.returncode != 0 or output.strip().splitlines()[-1:] != ["fine"]:
                failures.append("%s (exit %d): %s" % (name, child.returncode, output.strip()[-300:]))
        self.assertEqual(failures, [], "\n".join(failures))

    def test_the_classes_are_all_there(self):
        # The check above covers the module's classes and enums as registered.
        self.assertGreaterEqual(len(module_classes()), 39)


if __name__ == "__main__":
    unittest.main()
