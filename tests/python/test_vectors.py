"""Quaternion, Vec3, Vec2 and Vec2i: construction, components, text forms, comparisons, arithmetic in
single precision, and the buffer over the held record."""
import gc
import math
import struct
import sys
import unittest

import ulum

PY2 = sys.version_info[0] == 2
NAN = float("nan")
INF = float("inf")

try:
    import numpy
except ImportError:
    numpy = None


def f32(value):
    """The nearest 32-bit float, as a Python float. Each operation below on two 32-bit values, done in
    double precision and then narrowed, is the correctly rounded single-precision result."""
    return struct.unpack("f", struct.pack("f", value))[0]


def components(obj):
    return tuple(getattr(obj, name) for name in NAMES[type(obj)])


def bits(values):
    return struct.pack("%df" % len(values), *values)


NAMES = {
    ulum.Quaternion: ("x", "y", "z", "w"),
    ulum.Vec3: ("x", "y", "z"),
    ulum.Vec2: ("x", "y"),
    ulum.Vec2i: ("x", "y"),
}
FLOAT_CLASSES = (ulum.Quaternion, ulum.Vec3, ulum.Vec2)
VECTOR_CLASSES = (ulum.Vec3, ulum.Vec2, ulum.Vec2i)


# Reference forms of the quaternion operations, in the evaluation order the results must match.
def ref_product(a, b):
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    m = lambda p, q: f32(p * q)
    s = lambda p, q: f32(p + q)
    d = lambda p, q: f32(p - q)
    return (d(s(s(m(ax, bw), m(aw, bx)), m(ay, bz)), m(az, by)),
            d(s(s(m(ay, bw), m(aw, by)), m(az, bx)), m(ax, bz)),
            d(s(s(m(az, bw), m(aw, bz)), m(ax, by)), m(ay, bx)),
            d(d(d(m(aw, bw), m(ax, bx)), m(ay, by)), m(az, bz)))


def ref_squared_norm(q):
    x, y, z, w = q
    return f32(f32(f32(f32(x * x) + f32(y * y)) + f32(z * z)) + f32(w * w))


def ref_normalise(q):
    s = f32(1.0 / f32(math.sqrt(ref_squared_norm(q))))
    return tuple(f32(c * s) for c in q)


def ref_invert(q):
    s = f32(1.0 / ref_squared_norm(q))
    x, y, z, w = q
    return (-f32(x * s), -f32(y * s), -f32(z * s), f32(w * s))


# Components chosen so that a different evaluation order or double-precision arithmetic changes the result.
AWKWARD = [
    (0.1, 0.2, 0.3, 0.4),
    (1e-3, 3.3333333, -7.1, 0.7071068),
    (123.456, -0.001, 1e4, 3.0),
    (-2.5, 1.0 / 3.0, 1e-20, 9.87654321),
]


class ClassTextTest(unittest.TestCase):
    def test_docstrings_and_constructor_signatures(self):
        cases = [
            (ulum.Quaternion, "Struct representation on a quaternion",
             "__init__(self: ulum.Quaternion, x: float", ("x", "y", "z", "w")),
            (ulum.Vec3, "Struct to represent a 3D-vector", "__init__(self: ulum.Vec3, x: float", ("x", "y", "z")),
            (ulum.Vec2, "Struct to represent a 2D-vector", "__init__(self: ulum.Vec2, x: float", ("x", "y")),
            (ulum.Vec2i, "Struct to represent a 2D integral vector", "__init__(self: ulum.Vec2i, x: int",
             ("x", "y")),
        ]
        for cls, first_line, signature, names in cases:
            doc = cls.__doc__
            self.assertEqual(doc.split("\n")[0], first_line)
            if cls is ulum.Vec2i:
                self.assertEqual(doc, first_line)
            else:
                self.assertEqual(doc.split("\n")[1], "")
                self.assertTrue(doc.split("\n")[2])
            init = cls.__init__.__doc__
            self.assertTrue(init.startswith(signature), init)
            positions = [init.index(name + ": ") for name in names]
            self.assertEqual(positions, sorted(positions))

    def test_member_docstrings(self):
        cases = [
            (ulum.Quaternion.__ne__, "Returns `True` if two quaternions are not the same. See `__eq__()`."),
            (ulum.Quaternion.__neg__, "Returns the quaterniooon whose components are all negated."),
            (ulum.Quaternion.conjugate, "Returns the conjugated quaternion."),
            (ulum.Quaternion.invert, "Returns the inverse of the given quaternion."),
            (ulum.Quaternion.__repr__, "Reurns a string representation of the quaternion."),
            (ulum.Vec3.__add__, "Returns the sum of two vectors."),
            (ulum.Vec2i.__sub__, "Returns the difference of two vectors."),
            (ulum.Vec2.__rmul__, "Returns the vector rescaled by a scalar factor."),
            (ulum.Vec2.__repr__, "Returns the string represetntation of the vector"),
            (ulum.Vec2i.__repr__, "Returns a string representation of the vector."),
        ]
        for method, text in cases:
            self.assertTrue(method.__doc__.rstrip().endswith("\n\n" + text), method.__doc__)
        product = ulum.Quaternion.__mul__.__doc__
        first = product.index("1. __mul__(self: ulum.Quaternion, arg0: ulum.Quaternion) -> ulum.Quaternion")
        second = product.index("2. __mul__(self: ulum.Quaternion, arg0: float) -> ulum.Quaternion")
        self.assertLess(first, second)


class ConstructionTest(unittest.TestCase):
    def test_constructors(self):
        cases = [
            (ulum.Quaternion, (), {}, (0.0, 0.0, 0.0, 1.0)),
            (ulum.Quaternion, (1, 2, 3, 4), {}, (1.0, 2.0, 3.0, 4.0)),
            (ulum.Quaternion, (), {"w": 2.0, "y": 0.5}, (0.0, 0.5, 0.0, 2.0)),
            (ulum.Quaternion, (0.1,), {}, (f32(0.1), 0.0, 0.0, 1.0)),
            (ulum.Vec3, (), {}, (0.0, 0.0, 0.0)),
            (ulum.Vec3, (1.5, -2), {"z": 1e-7}, (1.5, -2.0, f32(1e-7))),
            (ulum.Vec2, (), {}, (0.0, 0.0)),
            (ulum.Vec2, (), {"y": 3}, (0.0, 3.0)),
            (ulum.Vec2i, (), {}, (0, 0)),
            (ulum.Vec2i, (-2147483648, 2147483647), {}, (-2147483648, 2147483647)),
            (ulum.Vec2i, (), {"y": -7}, (0, -7)),
        ]
        for cls, args, kwargs, expected in cases:
            obj = cls(*args, **kwargs)
            got = components(obj)
            self.assertEqual(got, expected, (cls, args, kwargs))
            kind = int if cls is ulum.Vec2i else float
            for value in got:
                self.assertIs(type(value), kind)

    def test_refused_arguments(self):
        cases = [
            (ulum.Quaternion, ("1",), {}),
            (ulum.Quaternion, (None,), {}),
            (ulum.Quaternion, (1, 2, 3, 4, 5), {}),
            (ulum.Quaternion, (), {"v": 1.0}),
            (ulum.Vec3, (ulum.Vec3(),), {}),
            (ulum.Vec2, (), {"z": 1.0}),
            (ulum.Vec2i, (1.5,), {}),
            (ulum.Vec2i, (2147483648,), {}),
            (ulum.Vec2i, (0, -2147483649), {}),
            (ulum.Vec2i, (None,), {}),
        ]
        for cls, args, kwargs in cases:
            with self.assertRaises(TypeError) as caught:
                cls(*args, **kwargs)
            self.assertIn("__init__(): incompatible constructor arguments", str(caught.exception))


class AttributeTest(unittest.TestCase):
    def test_components_are_writable_and_narrowed(self):
        for cls in FLOAT_CLASSES:
            for name in NAMES[cls]:
                obj = cls()
                setattr(obj, name, 0.1)
                self.assertEqual(getattr(obj, name), f32(0.1))
                setattr(obj, name, 2)
                self.assertIs(type(getattr(obj, name)), float)
                self.assertEqual(getattr(obj, name), 2.0)
        v = ulum.Vec2i()
        v.y = -5
        self.assertEqual(components(v), (0, -5))

    def test_refused_values_leave_the_component(self):
        cases = [
            (ulum.Vec3, "x", "1"),
            (ulum.Vec3, "y", None),
            (ulum.Quaternion, "w", ulum.Quaternion()),
            (ulum.Vec2i, "x", 1.5),
            (ulum.Vec2i, "y", 2147483648),
            (ulum.Vec2i, "x", None),
        ]
        for cls, name, value in cases:
            obj = cls()
            before = components(obj)
            with self.assertRaises(TypeError):
                setattr(obj, name, value)
            self.assertEqual(components(obj), before)

    def test_no_other_attributes(self):
        for cls in NAMES:
            obj = cls()
            with self.assertRaises(AttributeError):
                obj.length = 1.0
            self.assertFalse(hasattr(obj, "__dict__"))


class TextFormTest(unittest.TestCase):
    def test_text_forms(self):
        cases = [
            (ulum.Quaternion(), "<Quaternion: 0, 0, 0, 1>"),
            (ulum.Quaternion(-0.5, 0.1, 100000, 1e-4), "<Quaternion: -0.5, 0.1, 100000, 0.0001>"),
            (ulum.Quaternion(0, 0, 0, 2).invert(), "<Quaternion: -0, -0, -0, 0.5>"),
            (ulum.Vec3(1.5, -2, 0.0000001), "<Vec3: 1.5, -2, 1e-07>"),
            (ulum.Vec3(1234567.0, 123456.7, 3.0e38), "<Vec3: 1.23457e+06, 123457, 3e+38>"),
            (ulum.Vec3(INF, -INF, 0.00001234567), "<Vec3: inf, -inf, 1.23457e-05>"),
            (ulum.Vec2(), "<Vec2: 0, 0>"),
            (ulum.Vec2(2.0 / 3.0, -1e-5), "<Vec2: 0.666667, -1e-05>"),
            (ulum.Vec2i(), "<Vec2i: 0, 0>"),
            (ulum.Vec2i(-2147483648, 1000000), "<Vec2i: -2147483648, 1000000>"),
        ]
        for obj, text in cases:
            self.assertEqual(repr(obj), text)
            self.assertIs(type(obj.__repr__()), type(u""))

    def test_nan_is_spelled_nan(self):
        # Python 2.7's float("nan") has its sign bit set; the stream writes that sign.
        self.assertEqual(repr(ulum.Vec2(math.copysign(NAN, 1.0), 1)), "<Vec2: nan, 1>")


class ComparisonTest(unittest.TestCase):
    def test_equality(self):
        cases = [
            (ulum.Quaternion(1, 2, 3, 4), ulum.Quaternion(1, 2, 3, 4), True),
            (ulum.Quaternion(1, 2, 3, 4), ulum.Quaternion(2, 4, 6, 8), False),  # same orientation
            (ulum.Quaternion(), ulum.Quaternion(0, 0, 0, -1), False),
            (ulum.Quaternion(-0.0), ulum.Quaternion(0.0), True),
            (ulum.Quaternion(0.1), ulum.Quaternion(f32(0.1)), True),
            (ulum.Vec3(1, 2, 3), ulum.Vec3(1, 2, 3), True),
            (ulum.Vec2(0.0, -0.0), ulum.Vec2(-0.0, 0.0), True),
            (ulum.Vec2i(5, -6), ulum.Vec2i(5, -6), True),
        ]
        # A difference in any one component makes them unequal.
        for cls in NAMES:
            for name in NAMES[cls]:
                other = cls()
                setattr(other, name, 5)
                cases.append((cls(), other, False))
        for left, right, equal in cases:
            self.assertIs(left == right, equal, (left, right))
            self.assertIs(left != right, not equal, (left, right))

    def test_nan_is_unequal_to_itself(self):
        for cls in FLOAT_CLASSES:
            obj = cls()
            obj.x = NAN
            self.assertIs(obj == obj, False, cls)
            self.assertIs(obj != obj, True, cls)

    def test_other_classes_fall_back_to_identity(self):
        for cls in NAMES:
            obj = cls()
            for other in [None, 0, (0, 0), "x"] + [c() for c in NAMES if c is not cls]:
                self.assertIs(obj == other, False, (cls, other))
                self.assertIs(obj != other, True, (cls, other))
                self.assertIs(other == obj, False, (cls, other))

    def test_objects_hash_by_identity(self):
        for cls in NAMES:
            a, b = cls(), cls()
            self.assertTrue(a == b)
            self.assertEqual(hash(a), object.__hash__(a))
            self.assertEqual(len(set([a, b])), 2)


class QuaternionArithmeticTest(unittest.TestCase):
    def test_products(self):
        cases = [
            ((1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0)),
            ((0, 1, 0, 0), (1, 0, 0, 0), (0, 0, -1, 0)),
            ((1, 2, 3, 4), (5, 6, 7, 8), (24, 48, 48, -6)),
            ((5, 6, 7, 8), (1, 2, 3, 4), (32, 32, 56, -6)),
            ((0, 0, 0, 1), (0.5, -0.25, 2, 3), (0.5, -0.25, 2, 3)),
        ]
        for a, b, expected in cases:
            left, right = ulum.Quaternion(*a), ulum.Quaternion(*b)
            result = left * right
            self.assertIsInstance(result, ulum.Quaternion)
            self.assertEqual(components(result), expected, (a, b))
            self.assertEqual((components(left), components(right)), (a, b))

    def test_single_precision_in_the_written_order(self):
        for a in AWKWARD:
            for b in AWKWARD:
                qa = ulum.Quaternion(*a)
                qb = ulum.Quaternion(*b)
                self.assertEqual(bits(components(qa * qb)), bits(ref_product(components(qa), components(qb))),
                                 (a, b))
            q = ulum.Quaternion(*a)
            self.assertEqual(bits(components(q.normalise())), bits(ref_normalise(components(q))), a)
            self.assertEqual(bits(components(q.invert())), bits(ref_invert(components(q))), a)

    def test_scaling_on_either_side(self):
        q = ulum.Quaternion(1, -2, 0.1, 4)
        expected = tuple(f32(c * f32(0.3)) for c in components(q))
        for result in (q * 0.3, 0.3 * q):
            self.assertIsInstance(result, ulum.Quaternion)
            self.assertEqual(components(result), expected)
        self.assertEqual(components(q * 2), components(2 * q))
        self.assertEqual(components(q * 2), (2.0, -4.0, f32(f32(0.1) * 2), 8.0))
        self.assertEqual(components(q), (1.0, -2.0, f32(0.1), 4.0))

    def test_unary_operations(self):
        cases = [
            # operation, operand, expected components
            (lambda q: -q, (1, -2, 0, 4), (-1, 2, -0.0, -4)),
            (ulum.Quaternion.conjugate, (1, 2, 3, 4), (-1, -2, -3, 4)),
            (ulum.Quaternion.invert, (0, 0, 0, 2), (-0.0, -0.0, -0.0, 0.5)),
            (ulum.Quaternion.invert, (0, 2, 0, 0), (-0.0, -0.5, -0.0, 0.0)),
            (ulum.Quaternion.normalise, (0, 0, 0, 2), (0, 0, 0, 1)),
            (ulum.Quaternion.normalise, (3, 0, 4, 0), (0.6000000238418579, 0, 0.800000011920929, 0)),
        ]
        for operation, operand, expected in cases:
            q = ulum.Quaternion(*operand)
            result = operation(q)
            self.assertIsInstance(result, ulum.Quaternion)
            self.assertIsNot(result, q)
            self.assertEqual(components(result), expected)
            self.assertEqual([math.copysign(1, c) for c in components(result)],
                             [math.copysign(1, c) for c in expected], (operand, expected))
            self.assertEqual(components(q), operand)

    def test_zero_quaternion_gives_nan_without_error(self):
        for operation in (ulum.Quaternion.normalise, ulum.Quaternion.invert):
            result = operation(ulum.Quaternion(0, 0, 0, 0))
            self.assertTrue(all(math.isnan(c) for c in components(result)))

    def test_operands_of_other_types_are_refused_by_python(self):
        q = ulum.Quaternion()
        for operand in (None, "2", ulum.Vec3(), [1]):
            with self.assertRaises(TypeError):
                q * operand
        with self.assertRaises(TypeError):
            None * q
        with self.assertRaises(TypeError):
            q + q


class VectorArithmeticTest(unittest.TestCase):
    def test_sum_and_difference(self):
        cases = [
            (ulum.Vec3(1, 2, 3), ulum.Vec3(0.5, -2, 10), (1.5, 0, 13), (0.5, 4, -7)),
            (ulum.Vec3(0.1, 0, 0), ulum.Vec3(0.2, 0, 0), (f32(f32(0.1) + f32(0.2)), 0, 0),
             (f32(f32(0.1) - f32(0.2)), 0, 0)),
            (ulum.Vec2(1, -1), ulum.Vec2(1e-8, 1e-8), (1, -1), (1, -1)),  # single precision absorbs 1e-8
            (ulum.Vec2i(3, -4), ulum.Vec2i(10, 20), (13, 16), (-7, -24)),
            (ulum.Vec2i(2147483647, -2147483648), ulum.Vec2i(1, 1), (-2147483648, -2147483647),
             (2147483646, 2147483647)),
            (ulum.Vec2i(0, -2147483648), ulum.Vec2i(0, 1), (0, -2147483647), (0, 2147483647)),
        ]
        for a, b, total, difference in cases:
            before = (components(a), components(b))
            result = a + b
            self.assertIs(type(result), type(a))
            self.assertEqual(components(result), total, (a, b))
            self.assertEqual(components(a - b), difference, (a, b))
            self.assertEqual((components(a), components(b)), before)

    def test_scaling_on_either_side(self):
        for cls in (ulum.Vec3, ulum.Vec2):
            v = cls(*([0.1, -3, 7][:len(NAMES[cls])]))
            expected = tuple(f32(c * f32(0.7)) for c in components(v))
            for result in (v * 0.7, 0.7 * v):
                self.assertIs(type(result), cls)
                self.assertEqual(components(result), expected)
            self.assertEqual(components(v * 2), components(2 * v))

    def test_unsupported_operands_are_refused_by_python(self):
        cases = [
            lambda: ulum.Vec2i(1, 2) * 2,
            lambda: 2 * ulum.Vec2i(1, 2),
            lambda: ulum.Vec3() + ulum.Vec2(),
            lambda: ulum.Vec2() - ulum.Vec2i(),
            lambda: ulum.Vec3() + 1,
            lambda: ulum.Vec3() + None,
            lambda: ulum.Vec2() * ulum.Vec2(),
            lambda: ulum.Vec2() * "3",
            lambda: -ulum.Vec3(),
        ]
        for case in cases:
            with self.assertRaises(TypeError):
                case()


class BufferTest(unittest.TestCase):
    LAYOUTS = [
        # class, values, format, item size, shape
        (ulum.Quaternion, (1.5, -2, 0.25, 8), "f", 4, (4,)),
        (ulum.Vec3, (1, 2, 3), "f", 4, (3,)),
        (ulum.Vec2, (-1, 0.5), "f", 4, (2,)),
        (ulum.Vec2i, (-7, 2147483647), "i", 4, (2,)),
    ]

    def test_layout_and_bytes(self):
        for cls, values, fmt, itemsize, shape in self.LAYOUTS:
            view = memoryview(cls(*values))
            self.assertEqual((view.format, view.itemsize, view.ndim, view.shape, view.strides),
                             (fmt, itemsize, 1, shape, (itemsize,)), cls)
            self.assertFalse(view.readonly)
            self.assertEqual(view.tobytes(), struct.pack("=%d%s" % (shape[0], fmt), *values))

    def test_view_shares_the_record(self):
        for cls, values, fmt, itemsize, shape in self.LAYOUTS:
            obj = cls(*values)
            view = memoryview(obj)
            obj.x = 5
            self.assertEqual(struct.unpack_from("=" + fmt, view.tobytes())[0], 5)
            # A slice of another object's view: item assignment from plain numbers is Python 3 only.
            seven = ulum.Vec2i(7, 7) if fmt == "i" else ulum.Vec2(7, 7)
            view[shape[0] - 1:] = memoryview(seven)[:1]
            self.assertEqual(getattr(obj, NAMES[cls][-1]), 7)

    def test_view_keeps_the_object_alive(self):
        view = memoryview(ulum.Vec3(4, 5, 6))
        gc.collect()
        self.assertEqual(view.tobytes(), struct.pack("=3f", 4, 5, 6))

    def test_plain_buffer_is_the_flat_record(self):
        self.assertEqual(struct.unpack_from("=4f", ulum.Quaternion(1, 2, 3, 4)), (1.0, 2.0, 3.0, 4.0))
        self.assertEqual(bytearray(ulum.Vec2i(1, -1)), bytearray(struct.pack("=2i", 1, -1)))

    def test_object_without_a_record_refuses(self):
        if PY2:
            self.skipTest("Python 2.7 refuses to make an instance without its constructor")
        for cls in NAMES:
            empty = cls.__new__(cls)
            with self.assertRaises(BufferError):
                memoryview(empty)

    def test_subclass_instances_share_their_record(self):
        class Offset(ulum.Vec2):
            pass

        obj = Offset(3, 4)
        self.assertEqual(memoryview(obj).tobytes(), struct.pack("=2f", 3, 4))

    @unittest.skipIf(numpy is None, "numpy is not available to this interpreter")
    def test_numpy_sees_the_components_without_copying(self):
        v = ulum.Vec2(1, 2)
        array = numpy.asarray(v)
        self.assertEqual((array.shape, array.dtype), ((2,), numpy.float32))
        v.x = 5
        self.assertEqual(array[0], 5.0)
        array[1] = 7
        self.assertEqual(v.y, 7.0)
        resolution = numpy.asarray(ulum.Vec2i(1920, 1080))
        self.assertEqual((resolution.dtype, resolution.tolist()), (numpy.int32, [1920, 1080]))


if __name__ == "__main__":
    unittest.main()
