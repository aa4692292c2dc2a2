"""Buffer, ResearchGaze and BitmapImage: constructors, attributes and their conversions, the text form of
ResearchGaze, the buffer view of a Buffer, and the guard that keeps an object a Buffer points into alive and
keeps views inside it."""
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

_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_capsule_name = ctypes.pythonapi.PyCapsule_GetName
_capsule_name.restype = ctypes.c_char_p
_capsule_name.argtypes = [ctypes.py_object]

# A name the capsules below keep for their whole life (PyCapsule_New does not copy it).
CAPSULE_NAME = ctypes.create_string_buffer(b"test.memory")


def capsule(address, named=False):
    return _capsule_new(address, ctypes.addressof(CAPSULE_NAME) if named else None, None)


def address_of(data):
    """The pointer an unnamed capsule read from `data` holds."""
    return _capsule_pointer(data, None)


def refs(obj):
    gc.collect()
    return sys.getrefcount(obj)


def record_address(obj):
    """The address of the record a module object holds: what a texture's pointer field takes from it."""
    texture = ulum.DX11Texture()
    texture.texture = obj
    return address_of(texture.texture)


def assigned_image_bytes(buf):
    image = ulum.BitmapImage()
    image.image = buf
    return memoryview(image.image).tobytes()


class BufferTest(unittest.TestCase):
    def setUp(self):
        self.memory = ctypes.create_string_buffer(b"abcdefgh", 8)
        self.address = ctypes.addressof(self.memory)

    def test_class_texts(self):
        doc = ulum.Buffer.__doc__
        self.assertTrue(doc.startswith("A generic memory buffer\n\n"), doc)
        init = ulum.Buffer.__init__.__doc__
        self.assertTrue(init.startswith("__init__(self: ulum.Buffer, data: capsule"), init)
        self.assertLess(init.index("data: "), init.index("length: int"))
        self.assertEqual(ulum.Buffer.data.__doc__, "Pointer to the start of the memory buffer")
        self.assertEqual(ulum.Buffer.length.__doc__, "Length, in bytes, of the buffer")

    def test_constructors(self):
        cases = [
            ((), {}, None, 0),
            ((None,), {}, None, 0),
            ((None, 5), {}, None, 5),
            ((), {"length": 2 ** 64 - 1}, None, 2 ** 64 - 1),
            (("capsule", 8), {}, "address", 8),
            ((), {"length": 3, "data": "capsule"}, "address", 3),
            ((), {"data": "named capsule"}, "address", 0),
        ]
        for args, kwargs, data, length in cases:
            stand_in = {"capsule": capsule(self.address), "named capsule": capsule(self.address, named=True)}
            args = tuple(stand_in.get(a, a) if isinstance(a, str) else a for a in args)
            kwargs = dict((k, stand_in.get(v, v) if isinstance(v, str) else v) for k, v in kwargs.items())
            buf = ulum.Buffer(*args, **kwargs)
            if data is None:
                self.assertIsNone(buf.data, (args, kwargs))
            else:
                self.assertEqual(address_of(buf.data), self.address, (args, kwargs))
            self.assertEqual(buf.length, length, (args, kwargs))

    def test_refused_arguments(self):
        cases = [
            ((1,), {}),
            (("text",), {}),
            ((b"bytes",), {}),
            ((object(),), {}),
            ((None, -1), {}),
            ((None, 2 ** 64), {}),
            ((None, 1.0), {}),
            ((None, None), {}),
            ((None, 0, 0), {}),
            ((), {"size": 1}),
        ]
        for args, kwargs in cases:
            with self.assertRaises(TypeError, msg=repr((args, kwargs))) as caught:
                ulum.Buffer(*args, **kwargs)
            self.assertIn("incompatible constructor arguments", str(caught.exception))

    def test_refused_assignments_keep_the_value(self):
        buf = ulum.Buffer(capsule(self.address), 4)
        for name, value in [("data", 7), ("data", "text"), ("length", -1), ("length", 2 ** 64), ("length", 0.5),
                            ("other", 1)]:
            with self.assertRaises((TypeError, AttributeError), msg=repr((name, value))):
                setattr(buf, name, value)
            self.assertEqual((address_of(buf.data), buf.length), (self.address, 4))

    def test_every_read_of_data_is_a_new_unnamed_capsule(self):
        buf = ulum.Buffer(capsule(self.address, named=True))
        first, second = buf.data, buf.data
        self.assertIsNot(first, second)
        self.assertEqual(address_of(first), address_of(second))
        self.assertIsNone(_capsule_name(first))
        buf.data = None
        self.assertIsNone(buf.data)

    def test_view_is_the_memory_itself(self):
        buf = ulum.Buffer(capsule(self.address), 8)
        view = memoryview(buf)
        self.assertEqual((len(view), view.format, view.itemsize, view.ndim, view.readonly),
                         (8, "B", 1, 1, False))
        self.assertEqual(view.tobytes(), b"abcdefgh")
        view[0:2] = b"XY"
        self.assertEqual(self.memory.raw, b"XYcdefgh")

    def test_view_is_made_from_the_values_at_request(self):
        buf = ulum.Buffer(capsule(self.address), 3)
        view = memoryview(buf)
        buf.length = 8
        self.assertEqual(view.tobytes(), b"abc")
        self.assertEqual(memoryview(buf).tobytes(), b"abcdefgh")

    def test_empty_and_unusable_views(self):
        self.assertEqual(len(memoryview(ulum.Buffer())), 0)
        self.assertEqual(memoryview(ulum.Buffer()).format, "B")
        # No memory behind a length, and lengths a view cannot express, are refused rather than shown.
        for buf in [ulum.Buffer(None, 5), ulum.Buffer(capsule(self.address), 2 ** 63),
                    ulum.Buffer(capsule(self.address), 2 ** 64 - 1)]:
            with self.assertRaises(BufferError):
                memoryview(buf)

    def test_object_without_a_record_refuses_a_view(self):
        if PY2:
            self.skipTest("Python 2.7 refuses to make an instance without its constructor")
        with self.assertRaises(BufferError):
            memoryview(ulum.Buffer.__new__(ulum.Buffer))


class GuardedBufferTest(unittest.TestCase):
    """A Buffer whose data was taken from a module object."""

    def test_view_shows_the_native_value(self):
        cases = [
            (ulum.Vec3(1.5, -2, 3), 12, struct.pack("=3f", 1.5, -2, 3)),
            (ulum.Vec2i(7, -7), 8, struct.pack("=2i", 7, -7)),
            (ulum.Float(0.25), 4, struct.pack("=f", 0.25)),
            (ulum.ImageType.Position, 4, struct.pack("=i", 1)),
            (ulum.ResearchGaze(9), 32, struct.pack("=2Q4f", 9, 0, 0, 0, 0, 0)),
        ]
        for owner, size, expected in cases:
            buf = ulum.Buffer(owner, size)
            self.assertEqual(memoryview(buf).tobytes(), expected, repr(owner))
            self.assertIsNotNone(buf.data)

    def test_writes_reach_the_object(self):
        v = ulum.Vec3(1, 2, 3)
        view = memoryview(ulum.Buffer(v, 12))
        view[0:4] = struct.pack("=f", 8)
        self.assertEqual((v.x, v.y, v.z), (8, 2, 3))

    def test_view_may_not_pass_the_end_of_the_object(self):
        cases = [(ulum.Vec3(), 12), (ulum.Float(), 4), (ulum.ImageType.StereoEye, 4), (ulum.Vec2(), 8)]
        for owner, size in cases:
            self.assertEqual(len(memoryview(ulum.Buffer(owner, size))), size)
            self.assertEqual(len(memoryview(ulum.Buffer(owner, 0))), 0)
            longer = ulum.Buffer(owner, size + 1)
            self.assertEqual(longer.length, size + 1)  # the field keeps what was set; the view is refused
            with self.assertRaises(BufferError, msg=repr(owner)):
                memoryview(longer)
            longer.length = size
            self.assertEqual(len(memoryview(longer)), size)

    def test_copies_of_a_view_release_what_they_hold(self):
        # Python 2.7's memoryview asks again for the buffer whenever it copies its bytes out.
        v = ulum.Vec3(1, 2, 3)
        before = refs(v)
        buf = ulum.Buffer(v, 12)
        view = memoryview(buf)
        for _ in range(3):
            self.assertEqual(view.tobytes(), struct.pack("=3f", 1, 2, 3))
            self.assertEqual(bytearray(view), bytearray(struct.pack("=3f", 1, 2, 3)))
        del view, buf
        self.assertEqual(refs(v), before)

    def test_enum_members_are_seen_read_only(self):
        member_view = memoryview(ulum.Buffer(ulum.ImageType.Position, 4))
        self.assertTrue(member_view.readonly)
        with self.assertRaises(TypeError):
            member_view[0:4] = struct.pack("=i", 0)
        self.assertEqual(int(ulum.ImageType.Position), 1)
        own = ulum.ImageType(1)
        own_view = memoryview(ulum.Buffer(own, 4))
        self.assertFalse(own_view.readonly)
        own_view[0:4] = struct.pack("=i", 0)
        self.assertEqual(own, ulum.ImageType.StereoEye)

    @unittest.skipIf(numpy is None, "numpy is not available to this interpreter")
    def test_numpy_shares_the_memory(self):
        v = ulum.Vec3(1, 2, 3)
        array = numpy.frombuffer(ulum.Buffer(v, 12), dtype=numpy.float32)
        self.assertEqual(array.tolist(), [1, 2, 3])
        writable = numpy.asarray(memoryview(ulum.Buffer(v, 12))).view(numpy.float32)
        writable[2] = 9
        self.assertEqual(v.z, 9)

    def test_objects_holding_pointers_or_handles_are_refused(self):
        image = ulum.BitmapImage()
        for owner in [ulum.Buffer(), image, image.image, ulum.HeadsetHardwareInfo(), ulum.Zirk_Headset()]:
            with self.assertRaises(TypeError, msg=repr(owner)):
                ulum.Buffer(owner)
            buf = ulum.Buffer()
            with self.assertRaises(TypeError, msg=repr(owner)):
                buf.data = owner

    def test_buffer_keeps_the_object_alive_until_it_lets_go(self):
        v = ulum.Vec3()
        before = refs(v)
        buf = ulum.Buffer(v, 12)
        self.assertEqual(refs(v), before + 1)
        buf.data = v  # taking the same object again holds it once
        self.assertEqual(refs(v), before + 1)
        buf.data = capsule(ctypes.addressof(ctypes.c_int()))
        self.assertEqual(refs(v), before)
        buf.data = v
        del buf
        self.assertEqual(refs(v), before)

    def test_lone_object_outlives_its_name(self):
        buf = ulum.Buffer(ulum.Vec3(4, 5, 6), 12)
        gc.collect()
        for _ in range(100):
            ulum.Vec3(-1, -1, -1)
        self.assertEqual(memoryview(buf).tobytes(), struct.pack("=3f", 4, 5, 6))

    def test_view_keeps_the_object_after_the_buffer_lets_go(self):
        v = ulum.Vec2(1, 2)
        before = refs(v)
        buf = ulum.Buffer(v, 8)
        view = memoryview(buf)
        buf.data = None
        del buf
        self.assertEqual(refs(v), before + 1)
        self.assertEqual(view.tobytes(), struct.pack("=2f", 1, 2))
        del view
        self.assertEqual(refs(v), before)

    def test_guard_made_for_another_pointer_no_longer_applies(self):
        # The C interface rewrites a record's pointer without telling the module (an image request fills an
        # image's buffer); ctypes stands in for it here. The old guard must neither keep its object nor limit
        # or travel with the new pointer.
        memory = ctypes.create_string_buffer(b"0123456789abcdef", 16)
        uses = [
            ("view", lambda buf: memoryview(buf).tobytes()),
            ("image made from it", lambda buf: memoryview(ulum.BitmapImage(image=buf).image).tobytes()),
            ("assigned to an image", assigned_image_bytes),
        ]
        for name, use in uses:
            v = ulum.Vec3(1, 2, 3)
            before = refs(v)
            buf = ulum.Buffer(v, 16)
            ctypes.c_void_p.from_address(record_address(buf)).value = ctypes.addressof(memory)
            self.assertEqual(use(buf), b"0123456789abcdef", name)
            self.assertEqual(refs(v), before, name)

    def test_view_of_a_field_view_keeps_the_parent(self):
        image = ulum.BitmapImage(type=ulum.ImageType.Position)
        buf = ulum.Buffer(image.type, 4)
        del image
        gc.collect()
        self.assertEqual(memoryview(buf).tobytes(), struct.pack("=i", 1))


class ModuleCapsuleTest(unittest.TestCase):
    """A capsule the module makes of a guarded Buffer carries the guard: a Buffer made from it keeps the
    memory alive and may not be viewed past its end or written where the original may not."""

    @staticmethod
    def owners():
        # (object, size of its native value, whether it may be written through a view)
        return [(ulum.Vec3(1.5, -2, 3), 12, True), (ulum.Float(0.25), 4, True), (ulum.ImageType.Position, 4, False),
                (ulum.ResearchGaze(9), 32, True)]

    @staticmethod
    def capsules(owner, size):
        """Every way the module hands out a capsule of a guarded Buffer, by name."""
        first = ulum.Buffer(owner, size).data
        return [("data", first),
                ("data of a Buffer made from data", ulum.Buffer(first, 1).data),
                ("data of an image's buffer", ulum.BitmapImage(image=ulum.Buffer(owner, size)).image.data)]

    def test_capsule_has_the_shape_of_any_other(self):
        v = ulum.Vec3()
        buf = ulum.Buffer(v, 12)
        first, second = buf.data, buf.data
        self.assertIsNot(first, second)
        self.assertIsNone(_capsule_name(first))
        self.assertEqual(address_of(first), record_address(v))
        self.assertEqual(address_of(second), record_address(v))

    def test_buffer_from_the_capsule_stays_inside_the_object(self):
        for owner, size, writable in self.owners():
            for way, data in self.capsules(owner, size):
                what = "%r, %s" % (owner, way)
                view = memoryview(ulum.Buffer(data, size))
                self.assertEqual(view.tobytes(), memoryview(ulum.Buffer(owner, size)).tobytes(), what)
                self.assertEqual(view.readonly, not writable, what)
                self.assertEqual(len(memoryview(ulum.Buffer(data, 0))), 0, what)
                longer = ulum.Buffer(data, size + 1)
                with self.assertRaises(BufferError, msg=what):
                    memoryview(longer)
                assigned = ulum.Buffer(None, 2 ** 20)
                assigned.data = data
                with self.assertRaises(BufferError, msg=what):
                    memoryview(assigned)

    def test_capsule_keeps_the_object_alive(self):
        v = ulum.Vec3(4, 5, 6)
        before = refs(v)
        data = ulum.Buffer(v, 12).data
        self.assertEqual(refs(v), before + 1)
        buf = ulum.Buffer(data, 12)
        self.assertEqual(refs(v), before + 2)
        del data
        self.assertEqual(refs(v), before + 1)
        del buf
        self.assertEqual(refs(v), before)

        data = ulum.Buffer(ulum.Vec3(7, 8, 9), 12).data
        gc.collect()
        for _ in range(100):
            ulum.Vec3(-1, -1, -1)
        self.assertEqual(memoryview(ulum.Buffer(data, 12)).tobytes(), struct.pack("=3f", 7, 8, 9))

    def test_capsules_from_outside_stay_the_callers_business(self):
        memory = ctypes.create_string_buffer(b"abcdefgh", 8)
        data = ulum.Buffer(capsule(ctypes.addressof(memory)), 2).data
        self.assertEqual(memoryview(ulum.Buffer(data, 8)).tobytes(), b"abcdefgh")
        # One made elsewhere with the address of a module object is taken as given too.
        v = ulum.Vec3(1, 2, 3)
        self.assertEqual(len(memoryview(ulum.Buffer(capsule(record_address(v)), 16))), 16)


class ResearchGazeTest(unittest.TestCase):
    FIELDS = ("id", "timestamp", "pupilRadiusL", "pupilRadiusR", "iod", "ipd")

    def values(self, gaze):
        return tuple(getattr(gaze, name) for name in self.FIELDS)

    def test_class_texts(self):
        self.assertEqual(ulum.ResearchGaze.__doc__, "Struct for returning gaze data from the research API")
        init = ulum.ResearchGaze.__init__.__doc__
        self.assertTrue(init.startswith("__init__(self: ulum.ResearchGaze, id: int"), init)
        positions = [init.index(name + ": ") for name in self.FIELDS]
        self.assertEqual(positions, sorted(positions))
        self.assertEqual(ulum.ResearchGaze.ipd.__doc__,
                         "Distance in meters between the pupil centers (continually updated as the eyes move)")

    def test_constructors_and_text_forms(self):
        f = lambda x: struct.unpack("f", struct.pack("f", x))[0]
        cases = [
            ((), {}, (0, 0, 0.0, 0.0, 0.0, 0.0),
             "<ResearchGaze: id: 0timestamp: 0pupilRadiusL: 0pupilRadiusR: 0iod: 0ipd: 0>"),
            ((1, 2, 0.5, 0.25, 0.063, 0.061), {}, (1, 2, 0.5, 0.25, f(0.063), f(0.061)),
             "<ResearchGaze: id: 1timestamp: 2pupilRadiusL: 0.5pupilRadiusR: 0.25iod: 0.063ipd: 0.061>"),
            ((), {"ipd": 1.0, "id": 2 ** 64 - 1, "pupilRadiusR": 0.00001}, (2 ** 64 - 1, 0, 0.0, f(1e-5), 0.0, 1.0),
             "<ResearchGaze: id: 18446744073709551615timestamp: 0pupilRadiusL: 0pupilRadiusR: 1e-05iod: 0ipd: 1>"),
            ((3, 4), {"iod": -123456789}, (3, 4, 0.0, 0.0, f(-123456789), 0.0),
             "<ResearchGaze: id: 3timestamp: 4pupilRadiusL: 0pupilRadiusR: 0iod: -1.23457e+08ipd: 0>"),
        ]
        for args, kwargs, values, text in cases:
            gaze = ulum.ResearchGaze(*args, **kwargs)
            self.assertEqual(self.values(gaze), values)
            self.assertEqual(repr(gaze), text)
            self.assertIs(type(gaze.__repr__()), type(u"") if PY2 else str)

    def test_attributes_are_writable_fields(self):
        gaze = ulum.ResearchGaze()
        gaze.id, gaze.timestamp, gaze.iod = 5, 2 ** 63, 0.1
        self.assertEqual((gaze.id, gaze.timestamp), (5, 2 ** 63))
        self.assertEqual(gaze.iod, struct.unpack("f", struct.pack("f", 0.1))[0])
        with self.assertRaises(AttributeError):
            gaze.extra = 1

    def test_refused_numbers(self):
        for name, value in [("id", -1), ("id", 1.0), ("timestamp", 2 ** 64), ("timestamp", None),
                            ("ipd", "1"), ("pupilRadiusL", None)]:
            with self.assertRaises(TypeError, msg=name):
                ulum.ResearchGaze(**{name: value})
            gaze = ulum.ResearchGaze()
            with self.assertRaises(TypeError, msg=name):
                setattr(gaze, name, value)
            self.assertEqual(self.values(gaze), (0, 0, 0.0, 0.0, 0.0, 0.0))


class BitmapImageTest(unittest.TestCase):
    def test_class_texts(self):
        self.assertEqual(ulum.BitmapImage.__doc__, "A 2D bitmap image")
        init = ulum.BitmapImage.__init__.__doc__
        self.assertTrue(init.startswith("__init__(self: ulum.BitmapImage, timestamp: int"), init)
        self.assertIn("type: ulum.ImageType", init)
        self.assertIn("image: ulum.Buffer", init)
        self.assertTrue(ulum.BitmapImage.image.__doc__.startswith(
            "BMP data (including full header that contains size, format, etc)\n\n"))

    def test_constructors(self):
        memory = ctypes.create_string_buffer(4)
        address = ctypes.addressof(memory)
        cases = [
            ((), {}, (0, ulum.ImageType.StereoEye, None, 0)),
            ((7, ulum.ImageType.Position), {}, (7, ulum.ImageType.Position, None, 0)),
            ((), {"image": ulum.Buffer(capsule(address), 4)}, (0, ulum.ImageType.StereoEye, address, 4)),
            ((1,), {"type": ulum.ImageType(1), "image": ulum.Buffer(None, 9)}, (1, ulum.ImageType.Position, None, 9)),
        ]
        for args, kwargs, (timestamp, image_type, data, length) in cases:
            image = ulum.BitmapImage(*args, **kwargs)
            self.assertEqual((image.timestamp, image.type, image.image.length), (timestamp, image_type, length))
            self.assertEqual(None if image.image.data is None else address_of(image.image.data), data)

    def test_refused_arguments(self):
        for args, kwargs in [((None,), {}), ((-1,), {}), ((0, None), {}), ((0, 1), {}),
                             ((0, ulum.Eye.Left), {}), ((), {"image": None}), ((), {"image": ulum.Vec3()})]:
            with self.assertRaises(TypeError, msg=repr((args, kwargs))):
                ulum.BitmapImage(*args, **kwargs)
        image = ulum.BitmapImage()
        for name, value in [("type", None), ("type", 1), ("image", None), ("image", ulum.Float())]:
            with self.assertRaises(TypeError, msg=name):
                setattr(image, name, value)
        self.assertEqual((image.type, image.image.length), (ulum.ImageType.StereoEye, 0))

    def test_field_views_refer_into_the_parent(self):
        image = ulum.BitmapImage()
        buf, image_type = image.image, image.type
        buf.length = 42
        self.assertEqual(image.image.length, 42)
        image.type = ulum.ImageType.Position
        self.assertEqual(image_type, ulum.ImageType.Position)
        self.assertIsNot(image_type, ulum.ImageType.Position)
        del image
        gc.collect()
        self.assertEqual((buf.length, image_type), (42, ulum.ImageType.Position))

    def test_defaults_are_copied_not_shared(self):
        first = ulum.BitmapImage()
        first.image.length = 5
        first.type = ulum.ImageType.Position
        second = ulum.BitmapImage()
        self.assertEqual((second.image.length, second.type), (0, ulum.ImageType.StereoEye))
        self.assertEqual(ulum.ImageType.StereoEye, ulum.ImageType(0))

    def test_assigned_buffer_is_copied(self):
        source = ulum.Buffer(None, 3)
        image = ulum.BitmapImage()
        image.image = source
        source.length = 99
        self.assertEqual(image.image.length, 3)

    def test_guard_travels_with_the_copied_buffer(self):
        v = ulum.Vec3(1, 2, 3)
        before = refs(v)
        source = ulum.Buffer(v, 12)
        image = ulum.BitmapImage(image=source)
        other = ulum.BitmapImage()
        other.image = source
        self.assertEqual(refs(v), before + 3)
        del source
        self.assertEqual(refs(v), before + 2)
        self.assertEqual(memoryview(image.image).tobytes(), struct.pack("=3f", 1, 2, 3))
        image.image.length = 13
        with self.assertRaises(BufferError):
            memoryview(image.image)
        other.image = ulum.Buffer()
        self.assertEqual(refs(v), before + 1)
        del image
        self.assertEqual(refs(v), before)

    def test_view_through_the_image_field_keeps_the_image(self):
        memory = ctypes.create_string_buffer(b"BM\x00\x01", 4)
        view = memoryview(ulum.BitmapImage(image=ulum.Buffer(capsule(ctypes.addressof(memory)), 4)).image)
        gc.collect()
        self.assertEqual(view.tobytes(), b"BM\x00\x01")


if __name__ == "__main__":
    unittest.main()
