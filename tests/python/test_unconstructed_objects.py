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


# Pickles an object of the class with protocols 0 and 1, which rebuild an object from its base type's part:
# the only outcomes allowed are a TypeError from dumps, or an equal copy for a class with a __reduce__ of its
# own (the enums of the 2.7 build).
PICKLE_CHILD = textwrap.dedent(r'''
    from __future__ import print_function
    import pickle
    import sys
    import ulum

    cls = getattr(ulum, sys.argv[1])
    try:
        obj = cls(0) if hasattr(cls, "__members__") else cls()
    except TypeError:
        if sys.version_info[0] == 2:
            print("fine")  # no constructor without arguments, and __new__ is refused there
            sys.exit(0)
        obj = cls.__new__(cls)
    own_reduce = cls.__reduce__ is not object.__reduce__
    for protocol in (0, 1):
        try:
            data = pickle.dumps(obj, protocol)
        except TypeError as error:
            if own_reduce or "protocol 2 or higher" not in str(error):
                print("protocol %d: %s" % (protocol, error))
                sys.exit(1)
            continue
        if not own_reduce:
            print("protocol %d pickled" % protocol)
            sys.exit(1)
        copy = pickle.loads(data)
        assert type(copy) is cls and int(copy) == int(obj), repr(copy)
    print("fine")
''')


def run_child(script, name):
    """Runs script for the class name in a child interpreter; an explanation when it did not print "fine"."""
    child = subprocess.Popen([sys.executable, "-c", script, name], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = child.communicate()[0].decode("utf-8", "replace")
    if child.returncode != 0 or output.strip().splitlines()[-1:] != ["fine"]:
        return "%s (exit %d): %s" % (name, child.returncode, output.strip()[-300:])
    return None


def module_classes():
    return sorted(name for name in dir(ulum) if isinstance(getattr(ulum, name), type))


class UnconstructedObjects(unittest.TestCase):
    def test_every_class_reads_its_default_value(self):
        failures = [f for f in (run_child(CHILD, name) for name in module_classes()) if f]
        self.assertEqual(failures, [], "\n".join(failures))

    def test_old_pickle_protocols_are_refused_without_a_crash(self):
        failures = [f for f in (run_child(PICKLE_CHILD, name) for name in module_classes()) if f]
        self.assertEqual(failures, [], "\n".join(failures))

    def test_the_classes_are_all_there(self):
        # The check above covers the module's classes and enums as registered.
        self.assertGreaterEqual(len(module_classes()), 39)


if __name__ == "__main__":
    unittest.main()
