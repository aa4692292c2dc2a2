"""Matrix44 (elements reached only through its 4x4 buffer) and ProjectionParams."""
import ctypes
import gc
import struct
import sys
import unittest

import ulum

PY2 = sys.version_info[0] == 2

try:
    import numpy
except ImportError:
    numpy = None


def f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


class PyBuffer(ctypes.Structure):
    # The leading fields of Py_buffer; the padding covers the later ones of every interpreter version.
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
                ("strides", ctypes.POINTER(ctypes.c_ssize_t)), ("suboffsets", ctypes.c_void_p),
                ("padding", ctypes.c_void_p * 8)]


get_buffer = ctypes.pythonapi.PyObject_GetBuffer
get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(PyBuffer), ctypes.c_int]
get_buffer.restype = ctypes.c_int
release_buffer = ctypes.pythonapi.PyBuffer_Release
release_buffer.argtypes = [ctypes.POINTER(PyBuffer)]
release_buffer.restype = None


def elements(matrix):
    return struct.unpack_from("=16f", matrix)


class Matrix44Test(unittest.TestCase):
    def test_docstring_and_constructor(self):
        lines = ulum.Matrix44.__doc__.split("\n")
        self.assertEqual(lines[0], "Struct to hold a rectangular array")
        self.assertEqual(lines[1], "")
        self.assertIn("zirk.ulum.Matrix44()", ulum.Matrix44.__doc__)
        self.assertIn("copy=False", lines[-1])
        self.assertTrue(ulum.Matrix44.__init__.__doc__.startswith("__init__(self: ulum.Matrix44)"))

    def test_starts_as_the_zero_matrix(self):
        self.assertEqual(elements(ulum.Matrix44()), (0.0,) * 16)

    def test_constructor_takes_no_arguments(self):
        for args, kwargs in (((1,), {}), ((None,), {}), ((), {"val": 1})):
            with self.assertRaises(TypeError) as caught:
                ulum.Matrix44(*args, **kwargs)
            self.assertIn("__init__(): incompatible constructor arguments", str(caught.exception))

    def test_no_attributes_or_operators(self):
        m = ulum.Matrix44()
        with self.assertRaises(AttributeError):
            m.val = 1
        with self.assertRaises(AttributeError):
            m.mat
        self.assertFalse(hasattr(m, "__dict__"))
        with self.assertRaises(TypeError):
            m[0]
        with self.assertRaises(TypeError):
            m + m
        self.assertIs(m == ulum.Matrix44(), False)
        self.assertTrue(repr(m).startswith("<ulum.Matrix44 object at "), repr(m))

    def test_buffer_layout(self):
        view = memoryview(ulum.Matrix44())
        self.assertEqual((view.format, view.itemsize, view.ndim, view.shape, view.strides, len(view.tobytes())),
                         ("f", 4, 2, (4, 4), (16, 4), 64))
        self.assertFalse(view.readonly)

    def test_plain_buffer_is_the_flat_record(self):
        m = ulum.Matrix44()
        self.assertEqual(len(bytearray(m)), 64)
        self.assertEqual(bytes(bytearray(m)), b"\0" * 64)

    def test_element_at_row_and_column(self):
        m = ulum.Matrix44()
        view = PyBuffer()
        self.assertEqual(get_buffer(m, ctypes.byref(view), 0x1d), 0)  # strides, format, writable
        try:
            # Write each element's own row and column, 10 i + j, at the place the strides give for [i, j].
            for row in range(4):
                for column in range(4):
                    address = view.buf + row * view.strides[0] + column * view.strides[1]
                    ctypes.c_float.from_address(address).value = 10 * row + column
        finally:
            release_buffer(ctypes.byref(view))
        # Row-major: row i, column j is float 4 i + j of the record.
        self.assertEqual(elements(m), tuple(float(10 * (k // 4) + k % 4) for k in range(16)))
        if not PY2:
            self.assertEqual(memoryview(m).tolist()[1], [10.0, 11.0, 12.0, 13.0])
            self.assertEqual(memoryview(m).tolist()[3][2], 32.0)

    def test_views_of_one_matrix_share_it(self):
        if PY2:
            self.skipTest("Python 2.7's memoryview cannot cast a multi-dimensional view")
        m = ulum.Matrix44()
        first, second = memoryview(m), memoryview(m).cast("B").cast("f")
        second[3] = 5
        self.assertEqual(first.tolist()[0], [0.0, 0.0, 0.0, 5.0])
        self.assertEqual(elements(m)[3], 5.0)
        self.assertEqual(sum(elements(m)), 5.0)
        self.assertEqual(elements(ulum.Matrix44()), (0.0,) * 16)

    def test_view_keeps_the_matrix_alive(self):
        view = memoryview(ulum.Matrix44())
        gc.collect()
        filler = [ulum.Matrix44() for _ in range(50)]
        self.assertEqual(view.tobytes(), b"\0" * 64)
        del filler

    def test_contiguity_requests(self):
        # A consumer asking for column-major order would read the matrix transposed: that request is refused,
        # a row-major or any-order request is served with the row-major layout.
        cases = [
            # flags, served
            (0x18, True),  # strides
            (0x38, True),  # C-contiguous
            (0x98, True),  # any contiguous
            (0x58, False),  # Fortran-contiguous
        ]
        m = ulum.Matrix44()
        for flags, served in cases:
            view = PyBuffer()
            if not served:
                # The pointer-level interface raises the error the failed request left set.
                with self.assertRaises(BufferError):
                    get_buffer(m, ctypes.byref(view), flags)
                continue
            self.assertEqual(get_buffer(m, ctypes.byref(view), flags), 0, hex(flags))
            self.assertEqual((view.ndim, view.len, view.shape[0], view.shape[1], view.strides[0], view.strides[1]),
                             (2, 64, 4, 4, 16, 4), hex(flags))
            release_buffer(ctypes.byref(view))
        self.assertEqual(elements(m), (0.0,) * 16)

    def test_object_without_a_record_refuses(self):
        if PY2:
            self.skipTest("Python 2.7 refuses to make an instance without its constructor")
        empty = ulum.Matrix44.__new__(ulum.Matrix44)
        with self.assertRaises(BufferError):
            memoryview(empty)
        with self.assertRaises(BufferError):
            bytearray(empty)

    @unittest.skipIf(numpy is None, "numpy is not available to this interpreter")
    def test_numpy_sees_the_matrix_without_copying(self):
        m = ulum.Matrix44()
        array = numpy.asarray(m)
        self.assertEqual((array.shape, array.dtype), ((4, 4), numpy.float32))
        self.assertFalse(array.any())
        array[0, 3] = 5
        self.assertEqual(elements(m), (0.0, 0.0, 0.0, 5.0) + (0.0,) * 12)
        # Writing through another array of the same matrix shows in the first one.
        numpy.asarray(m)[2, 1] = 0.1
        self.assertEqual(array[2, 1], numpy.float32(0.1))
        self.assertEqual(numpy.asfortranarray(m)[0, 3], 5.0)


class ProjectionParamsTest(unittest.TestCase):
    NAMES = ("left", "right", "top", "bottom")

    def values(self, params):
        return tuple(getattr(params, name) for name in self.NAMES)

    def test_docstrings(self):
        lines = ulum.ProjectionParams.__doc__.split("\n")
        self.assertEqual(lines[0], "Struct holding information about projection fustum planes")
        self.assertEqual(lines[1], "")
        self.assertTrue(lines[2])
        cases = [
            (ulum.ProjectionParams.left, "Left side (low-X)"),
            (ulum.ProjectionParams.right, "Right side (high-X)"),
            (ulum.ProjectionParams.top, "Top (high-Y)"),
            (ulum.ProjectionParams.bottom, "Bottom (low-Y)"),
        ]
        for attribute, text in cases:
            self.assertEqual(attribute.__doc__, text)
        self.assertTrue(ulum.ProjectionParams.__repr__.__doc__.rstrip().endswith(
            "\n\nReturns a string representation of the projection params."))
        init = ulum.ProjectionParams.__init__.__doc__
        self.assertTrue(init.startswith("__init__(self: ulum.ProjectionParams, left: float"), init)

    def test_constructors(self):
        cases = [
            ((), {}, (-1.0, 1.0, 1.0, -1.0)),
            ((0.5,), {}, (0.5, 1.0, 1.0, -1.0)),
            ((), {"bottom": 0.25}, (-1.0, 1.0, 1.0, 0.25)),
            ((1, 2, 3, 4), {}, (1.0, 2.0, 3.0, 4.0)),
            ((-0.1,), {"top": 0.7}, (f32(-0.1), 1.0, f32(0.7), -1.0)),
        ]
        for args, kwargs, expected in cases:
            got = self.values(ulum.ProjectionParams(*args, **kwargs))
            self.assertEqual(got, expected, (args, kwargs))
            self.assertEqual([type(v) for v in got], [float] * 4)

    def test_refused_constructor_arguments(self):
        cases = [(("1",), {}), ((None,), {}), ((1, 2, 3, 4, 5), {}), ((), {"near": 1.0}),
                 ((ulum.ProjectionParams(),), {})]
        for args, kwargs in cases:
            with self.assertRaises(TypeError) as caught:
                ulum.ProjectionParams(*args, **kwargs)
            self.assertIn("__init__(): incompatible constructor arguments", str(caught.exception))

    def test_attributes(self):
        for index, name in enumerate(self.NAMES):
            params = ulum.ProjectionParams()
            setattr(params, name, 0.1)
            expected = list((-1.0, 1.0, 1.0, -1.0))
            expected[index] = f32(0.1)
            self.assertEqual(self.values(params), tuple(expected), name)
            setattr(params, name, 3)
            self.assertIs(type(getattr(params, name)), float)
            for refused in ("1", None):
                with self.assertRaises(TypeError):
                    setattr(params, name, refused)
                self.assertEqual(getattr(params, name), 3.0)
        with self.assertRaises(AttributeError):
            ulum.ProjectionParams().near = 0.1

    def test_text_forms(self):
        cases = [
            (ulum.ProjectionParams(), "<ProjectionParams: left: -1right: 1top: 1bottom: -1>"),
            (ulum.ProjectionParams(-1.3763819, 0.1, 1234567, -1e-7),
             "<ProjectionParams: left: -1.37638right: 0.1top: 1.23457e+06bottom: -1e-07>"),
        ]
        for params, text in cases:
            self.assertEqual(repr(params), text)
            self.assertIs(type(params.__repr__()), type(u""))

    def test_equality_is_identity(self):
        a, b = ulum.ProjectionParams(), ulum.ProjectionParams()
        self.assertIs(a == b, False)
        self.assertIs(a == a, True)
        self.assertEqual(len(set([a, b])), 2)
        with self.assertRaises(TypeError):
            memoryview(a)


if __name__ == "__main__":
    unittest.main()
