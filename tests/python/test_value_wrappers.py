"""The out-parameter wrappers Bool and Float: construction, the read-only value, truth and float
conversion, comparisons (with their fallback to identity), negation and identity hashing."""
import math
import re
import struct
import sys
import unittest

import ulum

PY2 = sys.version_info[0] == 2
NAN = float("nan")


def f32(value):
    """The nearest 32-bit float, as a Python float."""
    return struct.unpack("f", struct.pack("f", value))[0]


def overload_types(method, name):
    """The type of arg0 in each numbered overload line of a method's docstring, in order."""
    return re.findall(r"^\d+\. %s\(self: ulum\.\w+, arg0: ([\w.]+)\)" % name, method.__doc__, re.M)


class ClassTextTest(unittest.TestCase):
    def test_docstrings(self):
        self.assertTrue(ulum.Bool.__doc__.startswith("An object wrapper for boolean values.\n\n"))
        self.assertTrue(ulum.Float.__doc__.startswith("An object wrapper for float values.\n\n"))
        self.assertEqual(ulum.Bool.val.__doc__, "The actual value contained in the object wrapper")
        self.assertFalse(ulum.Float.val.__doc__)
        # Bool's constructor has no text of its own; Float's has.
        self.assertEqual(len(ulum.Bool.__init__.__doc__.strip().splitlines()), 1)
        self.assertTrue(ulum.Bool.__init__.__doc__.startswith("__init__(self: ulum.Bool, val: bool"))
        self.assertTrue(ulum.Float.__init__.__doc__.startswith("__init__(self: ulum.Float, val: float"))
        self.assertTrue(ulum.Float.__init__.__doc__.rstrip().endswith(
            "\n\nThe actual value contained in the object wrapper"))

    def test_comparison_overloads_are_tried_wrapper_first(self):
        for cls, plain in ((ulum.Bool, "bool"), (ulum.Float, "float")):
            for name in ("__eq__", "__ne__"):
                self.assertEqual(overload_types(getattr(cls, name), name),
                                 ["ulum." + cls.__name__, plain, plain], (cls, name))


class ConstructionTest(unittest.TestCase):
    def test_constructors(self):
        cases = [
            # class, args, kwargs, expected val
            (ulum.Bool, (), {}, False),
            (ulum.Bool, (True,), {}, True),
            (ulum.Bool, (), {"val": True}, True),
            (ulum.Bool, (1,), {}, True),
            (ulum.Bool, (0,), {}, False),
            (ulum.Bool, (None,), {}, False),
            (ulum.Bool, (0.0,), {}, False),
            (ulum.Float, (), {}, 0.0),
            (ulum.Float, (2.5,), {}, 2.5),
            (ulum.Float, (), {"val": -1.5}, -1.5),
            (ulum.Float, (0.1,), {}, 0.10000000149011612),
            (ulum.Float, (1,), {}, 1.0),
            (ulum.Float, (1e-46,), {}, 0.0),
        ]
        for cls, args, kwargs, expected in cases:
            obj = cls(*args, **kwargs)
            self.assertEqual(type(obj.val), type(expected), (cls, args, kwargs))
            self.assertEqual(obj.val, expected, (cls, args, kwargs))

    def test_refused_arguments(self):
        cases = [
            (ulum.Bool, ("yes",), {}),
            (ulum.Bool, (True, False), {}),
            (ulum.Bool, (), {"value": True}),
            (ulum.Bool, (ulum.Float(1.0),), {}),
            (ulum.Float, ("1.0",), {}),
            (ulum.Float, (None,), {}),
            (ulum.Float, (1.0, 2.0), {}),
            (ulum.Float, (), {"value": 1.0}),
        ]
        for cls, args, kwargs in cases:
            with self.assertRaises(TypeError) as caught:
                cls(*args, **kwargs)
            message = str(caught.exception)
            self.assertTrue(message.startswith(
                "__init__(): incompatible constructor arguments. The following argument types are supported:"),
                message)
            self.assertIn("Invoked with: ", message)

    def test_value_is_read_only_and_no_other_attribute_exists(self):
        for obj, kept in ((ulum.Bool(), False), (ulum.Float(3.0), 3.0)):
            with self.assertRaises(AttributeError):
                obj.val = True
            self.assertEqual(obj.val, kept)
            with self.assertRaises(AttributeError):
                obj.other = 1
            self.assertFalse(hasattr(obj, "__dict__"))


class BoolTest(unittest.TestCase):
    def test_truth_follows_the_held_value(self):
        self.assertTrue(ulum.Bool(True))
        self.assertFalse(ulum.Bool())
        self.assertTrue(not ulum.Bool(False))
        truth = "__nonzero__" if PY2 else "__bool__"
        absent = "__bool__" if PY2 else "__nonzero__"
        self.assertIs(getattr(ulum.Bool(True), truth)(), True)
        self.assertFalse(hasattr(ulum.Bool, absent))

    def test_comparisons(self):
        t, f = ulum.Bool(True), ulum.Bool(False)
        cases = [
            # left, right, ==
            (t, ulum.Bool(True), True),
            (t, f, False),
            (t, True, True),
            (t, False, False),
            (True, t, True),
            (False, t, False),
            (f, None, True),       # None converts to false, in the second pass
            (t, None, False),
            (None, f, True),
            (t, 1, True),
            (f, 0.0, True),
            (t, "yes", False),     # no conversion: identity
            ("yes", t, False),
            (t, ulum.Float(1.0), False),
        ]
        for left, right, equal in cases:
            self.assertIs(left == right, equal, (left, right))
            self.assertIs(left != right, not equal, (left, right))
        self.assertTrue(t == t)

    def test_not_returns_a_new_negated_object(self):
        for held in (True, False):
            operand = ulum.Bool(held)
            result = operand.__not__()
            self.assertIsInstance(result, ulum.Bool)
            self.assertIsNot(result, operand)
            self.assertIs(result.val, not held)
            self.assertIs(operand.val, held)


class FloatTest(unittest.TestCase):
    def test_float_conversion_gives_the_held_value(self):
        self.assertEqual(float(ulum.Float(0.1)), f32(0.1))
        self.assertEqual(float(ulum.Float(-2.0)), -2.0)

    def test_comparisons_narrow_the_plain_value(self):
        nan = ulum.Float(NAN)
        cases = [
            # left, right, ==
            (ulum.Float(0.1), 0.1, True),
            (0.1, ulum.Float(0.1), True),
            (ulum.Float(0.1), f32(0.1), True),
            (ulum.Float(1.0), 1.0 + 1e-9, True),   # equal once narrowed to 32 bits
            (1.0 + 1e-9, ulum.Float(1.0), True),
            (ulum.Float(1.0), 1.0 + 1e-6, False),
            (ulum.Float(1.0), 1, True),            # integer converted in the second pass
            (ulum.Float(2.0), ulum.Float(2.0), True),
            (ulum.Float(2.0), ulum.Float(-2.0), False),
            (ulum.Float(0.0), ulum.Float(-0.0), True),
            (nan, nan, False),
            (nan, ulum.Float(NAN), False),
            (nan, NAN, False),
            (ulum.Float(1.0), "1.0", False),       # no conversion: identity
            (ulum.Float(0.0), None, False),
            (ulum.Float(1.0), ulum.Bool(True), False),
        ]
        for left, right, equal in cases:
            self.assertIs(left == right, equal, (left, right))
            self.assertIs(left != right, not equal, (left, right))

    def test_negation_flips_the_sign_bit_only(self):
        cases = [(2.5, -2.5), (-1.0, 1.0), (0.0, -0.0), (-0.0, 0.0), (float("inf"), float("-inf"))]
        for held, negated in cases:
            operand = ulum.Float(held)
            result = -operand
            self.assertIsInstance(result, ulum.Float)
            self.assertIsNot(result, operand)
            self.assertEqual(result.val, negated)
            self.assertEqual(math.copysign(1.0, result.val), math.copysign(1.0, negated), held)
            self.assertEqual(operand.val, held)
        self.assertTrue(math.isnan((-ulum.Float(NAN)).val))


class HashTest(unittest.TestCase):
    def test_objects_hash_by_identity(self):
        for cls, value in ((ulum.Bool, True), (ulum.Float, 1.5)):
            a, b = cls(value), cls(value)
            self.assertTrue(a == b)
            self.assertEqual(hash(a), object.__hash__(a))
            self.assertEqual(len(set([a, b])), 2)
            self.assertEqual({a: 1}[a], 1)


if __name__ == "__main__":
    unittest.main()
