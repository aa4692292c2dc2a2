"""The compositor layer, texture and submit classes: construction, field conversions and ranges, views
into the owner's record, copies, capsule fields, and the references that pointer fields keep."""
import gc
import struct
import unittest
import weakref

import ulum

NAN = float("nan")


def f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def capsule_pointer(capsule):
    import ctypes
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return get(capsule, None)


def make_capsule(address):
    import ctypes
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return new(address, None, None)


def collected(ref):
    gc.collect()
    return ref() is None


def subclass(cls):
    """A Python subclass, whose objects take weak references, to see whether an object is still alive."""
    return type("Tracked" + cls.__name__, (cls,), {})


L = ulum.CompositorLayerType
A = ulum.AlphaMode
G = ulum.GraphicsAPI


class ConstructorTest(unittest.TestCase):
    # (class, args, kwargs, expected attribute values)
    CASES = [
        (ulum.CompositorLayerCreateInfo, (), {},
         dict(type=L.Base, disableTimeWarp=False, alphaMode=A.Auto, disableFading=False, disableDistortion=False)),
        (ulum.CompositorLayerCreateInfo, (L.Overlay, True), {},
         dict(type=L.Overlay, disableTimeWarp=True, alphaMode=A.Auto, disableFading=False, disableDistortion=False)),
        (ulum.CompositorLayerCreateInfo, (), dict(disableDistortion=True),
         dict(type=L.Base, disableTimeWarp=False, alphaMode=A.Auto, disableFading=False, disableDistortion=True)),
        (ulum.CompositorLayerCreateInfo, (L.Diagnostic, False, A.Sample, True, False), {},
         dict(type=L.Diagnostic, alphaMode=A.Sample, disableFading=True)),
        (ulum.CompositorLayer, (), {}, dict(layerId=0)),
        (ulum.CompositorLayer, (7, ulum.Vec2i(1280, 720)), {}, dict(layerId=7)),
        (ulum.AdapterId, (), {}, dict(lowPart=0, highPart=0)),
        (ulum.AdapterId, (4294967295, -1), {}, dict(lowPart=4294967295, highPart=-1)),
        (ulum.AdapterId, (), dict(highPart=-2147483648), dict(lowPart=0, highPart=-2147483648)),
        (ulum.CompositorTexture, (), {}, dict(graphicsAPI=G.DirectX)),
        (ulum.CompositorTexture, (), dict(graphicsAPI=G.Metal), dict(graphicsAPI=G.Metal)),
        (ulum.GLTexture, (), {}, dict(textureId=0, context=None)),
        (ulum.DX11Texture, (), {}, dict(texture=None)),
        (ulum.MetalTexture, (), {}, dict(texture=None)),
        (ulum.TextureBounds, (), {}, dict(left=0.0, top=0.0, right=0.0, bottom=0.0)),
        (ulum.TextureBounds, (0.1, 2, 0.5, 1), {}, dict(left=f32(0.1), top=2.0, right=0.5, bottom=1.0)),
        (ulum.TextureBounds, (), dict(bottom=0.25), dict(left=0.0, bottom=0.25)),
        (ulum.CompositorLayerEyeSubmitInfo, (), {}, dict(texInfo=None)),
        (ulum.CompositorLayerSubmitInfo, (), {}, dict(layerId=0)),
        (ulum.CompositorLayerSubmitInfo, (), dict(layerId=-5), dict(layerId=-5)),
    ]

    def test_constructors(self):
        for cls, args, kwargs, expected in self.CASES:
            obj = cls(*args, **kwargs)
            for name, value in expected.items():
                got = getattr(obj, name)
                self.assertEqual(got, value, (cls.__name__, args, kwargs, name, got))
                self.assertIs(type(got), type(value), (cls.__name__, name))

    def test_record_fields_of_defaults(self):
        layer = ulum.CompositorLayer(3, ulum.Vec2i(1280, 720))
        self.assertEqual((layer.idealResolutionPerEye.x, layer.idealResolutionPerEye.y), (1280, 720))
        self.assertEqual((ulum.CompositorLayer().idealResolutionPerEye.x,
                          ulum.CompositorLayer().idealResolutionPerEye.y), (0, 0))
        info = ulum.CompositorLayerSubmitInfo()
        q = info.pose.orientation
        self.assertEqual((q.x, q.y, q.z, q.w), (0.0, 0.0, 0.0, 1.0))
        self.assertEqual((info.pose.id, info.pose.timestamp), (0, 0))
        for vector in ("angularVelocity", "angularAcceleration", "position", "standingPosition", "velocity",
                       "acceleration"):
            v = getattr(info.pose, vector)
            self.assertEqual((v.x, v.y, v.z), (0.0, 0.0, 0.0), vector)
        for eye in (info.left, info.right):
            self.assertIsNone(eye.texInfo)
            self.assertEqual(eye.bounds, ulum.TextureBounds())

    def test_parent_names_the_class_graphics_api(self):
        for cls, api in ((ulum.DX11Texture, G.DirectX), (ulum.GLTexture, G.OpenGL), (ulum.MetalTexture, G.Metal)):
            self.assertEqual(cls().parent.graphicsAPI, api)
            self.assertNotIsInstance(cls(), ulum.CompositorTexture)

    def test_defaults_are_not_shared(self):
        a = ulum.CompositorLayer()
        a.idealResolutionPerEye.x = 99
        self.assertEqual(ulum.CompositorLayer().idealResolutionPerEye.x, 0)
        s = ulum.CompositorLayerSubmitInfo()
        s.left.bounds.right = 0.5
        s.pose.orientation.w = 2.0
        fresh = ulum.CompositorLayerSubmitInfo()
        self.assertEqual(fresh.left.bounds.right, 0.0)
        self.assertEqual(fresh.pose.orientation.w, 1.0)
        e = ulum.CompositorLayerEyeSubmitInfo()
        e.bounds.left = 0.5
        self.assertEqual(ulum.CompositorLayerEyeSubmitInfo().bounds.left, 0.0)


class RefusalTest(unittest.TestCase):
    # (class, args, kwargs) that no constructor signature matches
    BAD_CONSTRUCTIONS = [
        (ulum.CompositorLayerCreateInfo, (None,), {}),
        (ulum.CompositorLayerCreateInfo, (0,), {}),
        (ulum.CompositorLayerCreateInfo, (L.Base, False, L.Base), {}),
        (ulum.CompositorLayerCreateInfo, (), dict(alphaMode=None)),
        (ulum.CompositorLayer, (1.0,), {}),
        (ulum.CompositorLayer, (2147483648,), {}),
        (ulum.CompositorLayer, (0, None), {}),
        (ulum.CompositorLayer, (0, ulum.Vec2(1.0, 2.0)), {}),
        (ulum.AdapterId, (-1,), {}),
        (ulum.AdapterId, (4294967296,), {}),
        (ulum.AdapterId, (0, 2147483648), {}),
        (ulum.AdapterId, (0, -2147483649), {}),
        (ulum.CompositorTexture, (None,), {}),
        (ulum.CompositorTexture, (1,), {}),
        (ulum.DX11Texture, (None,), {}),
        (ulum.GLTexture, (1,), {}),
        (ulum.MetalTexture, (), dict(texture=None)),
        (ulum.TextureBounds, ("0",), {}),
        (ulum.TextureBounds, (None,), {}),
        (ulum.CompositorLayerEyeSubmitInfo, (ulum.DX11Texture(),), {}),
        (ulum.CompositorLayerEyeSubmitInfo, (ulum.GLTexture(),), {}),
        (ulum.CompositorLayerEyeSubmitInfo, (ulum.TextureBounds(),), {}),
        (ulum.CompositorLayerEyeSubmitInfo, (None, None), {}),
        (ulum.CompositorLayerSubmitInfo, (2147483648,), {}),
        (ulum.CompositorLayerSubmitInfo, (0, None), {}),
        (ulum.CompositorLayerSubmitInfo, (0, ulum.Pose(), None), {}),
        (ulum.CompositorLayerSubmitInfo, (0, ulum.Pose(), ulum.CompositorLayerEyeSubmitInfo(), 5), {}),
    ]

    def test_constructor_refusals(self):
        for cls, args, kwargs in self.BAD_CONSTRUCTIONS:
            with self.assertRaises(TypeError, msg=(cls.__name__, args, kwargs)) as caught:
                cls(*args, **kwargs)
            self.assertIn("incompatible constructor arguments", str(caught.exception))

    # (factory, attribute, refused value, value read afterwards)
    BAD_ASSIGNMENTS = [
        (ulum.CompositorLayerCreateInfo, "type", None, L.Base),
        (ulum.CompositorLayerCreateInfo, "type", A.One, L.Base),
        (ulum.CompositorLayerCreateInfo, "alphaMode", 1, A.Auto),
        (ulum.CompositorLayer, "layerId", -2147483649, 0),
        (ulum.CompositorLayer, "layerId", 3.0, 0),
        (ulum.AdapterId, "lowPart", -1, 0),
        (ulum.AdapterId, "highPart", 2147483648, 0),
        (ulum.CompositorTexture, "graphicsAPI", None, G.DirectX),
        (ulum.GLTexture, "textureId", -1, 0),
        (ulum.GLTexture, "textureId", 4294967296, 0),
        (ulum.GLTexture, "context", 1234, None),
        (ulum.DX11Texture, "texture", "not a pointer", None),
        (ulum.MetalTexture, "texture", 0, None),
        (ulum.TextureBounds, "left", None, 0.0),
        (ulum.CompositorLayerEyeSubmitInfo, "texInfo", ulum.MetalTexture(), None),
        (ulum.CompositorLayerEyeSubmitInfo, "texInfo", ulum.TextureBounds(), None),
        (ulum.CompositorLayerSubmitInfo, "layerId", 2147483648, 0),
    ]

    def test_assignment_refusals_leave_the_field(self):
        for factory, name, value, after in self.BAD_ASSIGNMENTS:
            obj = factory()
            with self.assertRaises(TypeError, msg=(factory.__name__, name, value)):
                setattr(obj, name, value)
            self.assertEqual(getattr(obj, name), after, (factory.__name__, name))

    def test_record_fields_refuse_none(self):
        for obj, name in ((ulum.CompositorLayer(), "idealResolutionPerEye"),
                          (ulum.CompositorLayerEyeSubmitInfo(), "bounds"),
                          (ulum.CompositorLayerSubmitInfo(), "pose"),
                          (ulum.CompositorLayerSubmitInfo(), "left"),
                          (ulum.CompositorLayerSubmitInfo(), "right")):
            with self.assertRaises(TypeError, msg=name):
                setattr(obj, name, None)

    def test_no_other_attributes(self):
        for cls in (ulum.CompositorLayerCreateInfo, ulum.CompositorLayer, ulum.AdapterId, ulum.CompositorTexture,
                    ulum.DX11Texture, ulum.GLTexture, ulum.MetalTexture, ulum.TextureBounds,
                    ulum.CompositorLayerEyeSubmitInfo, ulum.CompositorLayerSubmitInfo):
            with self.assertRaises(AttributeError, msg=cls.__name__):
                cls().extra = 1

    def test_parent_is_read_only(self):
        for cls in (ulum.DX11Texture, ulum.GLTexture, ulum.MetalTexture):
            texture = cls()
            with self.assertRaises(AttributeError):
                texture.parent = ulum.CompositorTexture(G.OpenGL)
            self.assertEqual(texture.parent.graphicsAPI, cls().parent.graphicsAPI)


class FieldTest(unittest.TestCase):
    def test_integer_ranges_round_trip(self):
        for obj, name, values in ((ulum.AdapterId(), "lowPart", (0, 4294967295)),
                                  (ulum.AdapterId(), "highPart", (-2147483648, 2147483647)),
                                  (ulum.CompositorLayer(), "layerId", (-2147483648, 2147483647)),
                                  (ulum.GLTexture(), "textureId", (0, 4294967295)),
                                  (ulum.CompositorLayerSubmitInfo(), "layerId", (-2147483648, 2147483647))):
            for value in values:
                setattr(obj, name, value)
                self.assertEqual(getattr(obj, name), value)

    def test_bounds_store_single_precision(self):
        bounds = ulum.TextureBounds()
        for name in ("left", "top", "right", "bottom"):
            setattr(bounds, name, 0.1)
            self.assertEqual(getattr(bounds, name), 0.10000000149011612)
            setattr(bounds, name, 3)
            self.assertIs(type(getattr(bounds, name)), float)
            self.assertEqual(getattr(bounds, name), 3.0)

    def test_flags(self):
        info = ulum.CompositorLayerCreateInfo()
        for name in ("disableTimeWarp", "disableFading", "disableDistortion"):
            setattr(info, name, True)
            self.assertIs(getattr(info, name), True)
        info.disableFading = False
        self.assertEqual((info.disableTimeWarp, info.disableFading, info.disableDistortion), (True, False, True))


class ViewTest(unittest.TestCase):
    def test_enum_views_follow_the_field(self):
        for make, name, first, later in ((ulum.CompositorLayerCreateInfo, "type", L.Base, L.Diagnostic),
                                         (ulum.CompositorLayerCreateInfo, "alphaMode", A.Auto, A.One),
                                         (ulum.CompositorTexture, "graphicsAPI", G.DirectX, G.Metal)):
            obj = make()
            kept = getattr(obj, name)
            self.assertEqual(kept, first)
            setattr(obj, name, later)
            self.assertEqual(kept, later, name)
            self.assertNotEqual(first, later)  # the member assigned first is unchanged

    def test_view_keeps_its_owner_alive(self):
        layer = subclass(ulum.CompositorLayer)()
        owner = weakref.ref(layer)
        view = layer.idealResolutionPerEye
        del layer
        self.assertFalse(collected(owner))
        view.x = 5
        self.assertEqual(owner().idealResolutionPerEye.x, 5)
        del view
        self.assertTrue(collected(owner))

    def test_record_views_write_through_and_assignments_copy(self):
        layer = ulum.CompositorLayer()
        layer.idealResolutionPerEye.x = 1280
        self.assertEqual(layer.idealResolutionPerEye.x, 1280)
        separate = ulum.Vec2i(1, 2)
        layer.idealResolutionPerEye = separate
        separate.x = 77
        self.assertEqual((layer.idealResolutionPerEye.x, layer.idealResolutionPerEye.y), (1, 2))

    def test_parent_view_writes_the_texture_head(self):
        texture = ulum.DX11Texture()
        texture.parent.graphicsAPI = G.OpenGL
        self.assertEqual(texture.parent.graphicsAPI, G.OpenGL)

    def test_submit_info_eyes(self):
        info = ulum.CompositorLayerSubmitInfo()
        info.left.bounds.right = 0.5
        self.assertEqual(info.left.bounds.right, 0.5)
        self.assertEqual(info.right.bounds.right, 0.0)
        eye = ulum.CompositorLayerEyeSubmitInfo(None, ulum.TextureBounds(0, 0, 0.5, 1))
        info.right = eye
        eye.bounds.left = 0.25
        self.assertEqual(info.right.bounds, ulum.TextureBounds(0, 0, 0.5, 1))
        pose = ulum.Pose()
        pose.id = 42
        info.pose = pose
        pose.id = 43
        self.assertEqual(info.pose.id, 42)


class TextureBoundsComparisonTest(unittest.TestCase):
    def test_comparisons(self):
        # (a, b, equal)
        cases = [
            ((0, 0, 0.5, 1), (0.0, 0.0, 0.5, 1.0), True),
            ((0.0, 0.0, 0.0, 0.0), (-0.0, 0.0, 0.0, -0.0), True),
            ((0.1, 0, 0, 0), (0.1, 0, 0, 0), True),
            ((0, 0, 0, 1), (0, 0, 0, 0.5), False),
            ((0, 0.5, 0, 0), (0, 0, 0, 0), False),
            ((NAN, 0, 0, 0), (NAN, 0, 0, 0), False),
        ]
        for a, b, equal in cases:
            x, y = ulum.TextureBounds(*a), ulum.TextureBounds(*b)
            self.assertIs(x == y, equal, (a, b))
            self.assertIs(x != y, not equal, (a, b))
        nan = ulum.TextureBounds(0, 0, NAN, 0)
        self.assertFalse(nan == nan)
        self.assertTrue(nan != nan)

    def test_other_operands_fall_back(self):
        bounds = ulum.TextureBounds()
        for other in (None, (0, 0, 0, 0), 0, ulum.Vec2()):
            self.assertIs(bounds == other, False)
            self.assertIs(bounds != other, True)

    def test_hashable_by_identity(self):
        a, b = ulum.TextureBounds(), ulum.TextureBounds()
        self.assertEqual(len({a, b, a}), 2)


class CapsuleFieldTest(unittest.TestCase):
    FIELDS = ((ulum.DX11Texture, "texture"), (ulum.GLTexture, "context"), (ulum.MetalTexture, "texture"))

    def test_capsules_round_trip(self):
        for cls, name in self.FIELDS:
            texture = cls()
            capsule = make_capsule(0x12345678)
            setattr(texture, name, capsule)
            first, second = getattr(texture, name), getattr(texture, name)
            self.assertIsNot(first, capsule)
            self.assertIsNot(first, second)
            self.assertEqual(capsule_pointer(first), 0x12345678)
            self.assertEqual(capsule_pointer(second), 0x12345678)
            setattr(texture, name, None)
            self.assertIsNone(getattr(texture, name))

    def test_named_capsule_gives_its_pointer(self):
        import ctypes
        new = ctypes.pythonapi.PyCapsule_New
        new.restype = ctypes.py_object
        new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        name = ctypes.create_string_buffer(b"app.texture")
        named = new(0xABC0, name, None)
        texture = ulum.DX11Texture()
        texture.texture = named
        self.assertEqual(capsule_pointer(texture.texture), 0xABC0)

    def test_module_object_gives_its_record_and_stays_alive(self):
        for cls, name in self.FIELDS:
            texture = cls()
            bounds = subclass(ulum.TextureBounds)(0.5, 0.25, 1, 1)
            alive = weakref.ref(bounds)
            setattr(texture, name, bounds)
            pointer = capsule_pointer(getattr(texture, name))
            del bounds
            self.assertFalse(collected(alive), cls.__name__)
            import ctypes
            self.assertEqual(list(ctypes.cast(pointer, ctypes.POINTER(ctypes.c_float))[0:4]), [0.5, 0.25, 1.0, 1.0])
            setattr(texture, name, None)
            self.assertTrue(collected(alive), cls.__name__)

    def test_source_is_released_with_the_texture(self):
        bounds = subclass(ulum.TextureBounds)()
        alive = weakref.ref(bounds)
        texture = ulum.GLTexture()
        texture.context = bounds
        del bounds
        self.assertFalse(collected(alive))
        del texture
        self.assertTrue(collected(alive))

    def test_pointer_to_itself_does_not_keep_itself(self):
        texture = subclass(ulum.DX11Texture)()
        alive = weakref.ref(texture)
        texture.texture = texture.parent
        self.assertIsNotNone(texture.texture)
        del texture
        self.assertTrue(collected(alive))


class FieldCapsuleGuardTest(unittest.TestCase):
    """A pointer field read back as a capsule guards what it points into, as a Buffer's data does: a Buffer
    made from it keeps that memory alive and shows no more of it than a Buffer of the object itself."""
    FIELDS = CapsuleFieldTest.FIELDS

    def test_buffer_of_the_field_stays_inside_the_object(self):
        for cls, name in self.FIELDS:
            texture = cls()
            setattr(texture, name, ulum.Vec3(1, 2, 3))
            self.assertEqual(memoryview(ulum.Buffer(getattr(texture, name), 12)).tobytes(), struct.pack("=3f", 1, 2, 3))
            with self.assertRaises(BufferError, msg=cls.__name__):
                memoryview(ulum.Buffer(getattr(texture, name), 13))
            setattr(texture, name, ulum.ImageType.Position)
            self.assertTrue(memoryview(ulum.Buffer(getattr(texture, name), 4)).readonly, cls.__name__)

    def test_objects_holding_pointers_show_nothing(self):
        for cls, name in self.FIELDS:
            texture = cls()
            for target in [ulum.HeadsetHardwareInfo(), ulum.Buffer(), ulum.BitmapImage(), ulum.GLTexture(),
                           texture, texture.parent]:
                setattr(texture, name, target)
                self.assertEqual(len(memoryview(ulum.Buffer(getattr(texture, name), 0))), 0)
                with self.assertRaises(BufferError, msg="%s -> %r" % (cls.__name__, target)):
                    memoryview(ulum.Buffer(getattr(texture, name), 1))

    def test_buffer_of_the_field_keeps_the_object(self):
        texture = ulum.DX11Texture()
        vector = subclass(ulum.Vec3)(4, 5, 6)
        alive = weakref.ref(vector)
        texture.texture = vector
        buf = ulum.Buffer(texture.texture, 12)
        del vector, texture
        self.assertFalse(collected(alive))
        self.assertEqual(memoryview(buf).tobytes(), struct.pack("=3f", 4, 5, 6))
        del buf
        self.assertTrue(collected(alive))

    def test_field_set_from_a_guarded_capsule_keeps_its_object(self):
        vector = subclass(ulum.Vec3)(4, 5, 6)
        alive = weakref.ref(vector)
        texture = ulum.GLTexture()
        texture.context = ulum.Buffer(vector, 12).data
        del vector
        self.assertFalse(collected(alive))
        with self.assertRaises(BufferError):
            memoryview(ulum.Buffer(texture.context, 13))
        texture.context = None
        self.assertTrue(collected(alive))

    def test_capsule_from_outside_comes_back_plain(self):
        import ctypes
        memory = ctypes.create_string_buffer(b"0123456789", 10)
        texture = ulum.MetalTexture()
        texture.texture = make_capsule(ctypes.addressof(memory))
        self.assertEqual(memoryview(ulum.Buffer(texture.texture, 10)).tobytes(), b"0123456789")


def _read_without_memory(read):
    """What `read()` raises for each of its first allocations made to fail in turn, one at a time."""
    import _testcapi
    raised = []
    for start in range(8):
        _testcapi.set_nomemory(start, start + 1)
        try:
            read()
        except (MemoryError, RuntimeError) as error:
            raised.append(error)
        finally:
            _testcapi.remove_mem_hooks()
    return raised


class CapsuleAllocationFailureTest(unittest.TestCase):
    """A pointer read whose capsule cannot be made fails with the module's own error, whichever kind of
    capsule it was to be."""

    def setUp(self):
        try:
            import _testcapi
        except ImportError:
            self.skipTest("no _testcapi in this interpreter")
        if not hasattr(_testcapi, "set_nomemory"):
            self.skipTest("_testcapi cannot fail allocations in this interpreter")

    def test_read_raises_runtime_error(self):
        plain, guarded, data = ulum.DX11Texture(), ulum.GLTexture(), ulum.Buffer(ulum.Vec3(1, 2, 3), 12)
        plain.texture = make_capsule(0x1234)
        guarded.context = ulum.Vec3(1, 2, 3)
        cases = (
            ("plain field capsule", lambda: plain.texture),
            ("guarded field capsule", lambda: guarded.context),
            ("buffer data capsule", lambda: data.data),
        )
        for label, read in cases:
            # The interpreter's own allocations around the call (a frame, say) may fail as MemoryError;
            # the capsule's must fail as the module's RuntimeError.
            raised = [str(error) for error in _read_without_memory(read) if isinstance(error, RuntimeError)]
            self.assertEqual(raised, ["Could not allocate capsule object!"], label)
            self.assertIsNotNone(read(), label)


class TexInfoTest(unittest.TestCase):
    def test_texinfo_returns_the_assigned_view(self):
        texture = ulum.DX11Texture()
        parent = texture.parent
        eye = ulum.CompositorLayerEyeSubmitInfo(parent)
        self.assertIs(eye.texInfo, parent)
        own = ulum.CompositorTexture(G.OpenGL)
        eye.texInfo = own
        self.assertIs(eye.texInfo, own)
        eye.texInfo = None
        self.assertIsNone(eye.texInfo)

    def test_eye_keeps_the_texture_alive(self):
        texture = subclass(ulum.GLTexture)()
        texture.textureId = 17
        alive = weakref.ref(texture)
        eye = ulum.CompositorLayerEyeSubmitInfo(texture.parent)
        del texture
        self.assertFalse(collected(alive))
        self.assertEqual(eye.texInfo.graphicsAPI, G.OpenGL)
        self.assertEqual(alive().textureId, 17)
        eye.texInfo = None
        self.assertTrue(collected(alive))

    def test_submit_info_keeps_copied_eye_textures(self):
        texture = subclass(ulum.DX11Texture)()
        alive = weakref.ref(texture)
        eye = ulum.CompositorLayerEyeSubmitInfo(texture.parent, ulum.TextureBounds(0, 0, 0.5, 1))
        info = ulum.CompositorLayerSubmitInfo(3, ulum.Pose(), eye, eye)
        del texture, eye
        self.assertFalse(collected(alive))
        info.left = ulum.CompositorLayerEyeSubmitInfo()
        self.assertFalse(collected(alive))  # still named by the right eye
        self.assertIsNone(info.left.texInfo)
        self.assertEqual(info.right.texInfo.graphicsAPI, G.DirectX)
        del info
        self.assertTrue(collected(alive))

    def test_texinfo_set_through_an_eye_view(self):
        info = ulum.CompositorLayerSubmitInfo()
        texture = subclass(ulum.MetalTexture)()
        alive = weakref.ref(texture)
        info.left.texInfo = texture.parent
        del texture
        self.assertFalse(collected(alive))
        self.assertEqual(info.left.texInfo.graphicsAPI, G.Metal)
        self.assertIsNone(info.right.texInfo)
        info.left = info.left  # copying an eye onto itself keeps its reference
        self.assertFalse(collected(alive))
        del info
        self.assertTrue(collected(alive))

    def test_copied_eye_is_independent(self):
        first, second = ulum.DX11Texture(), ulum.GLTexture()
        eye = ulum.CompositorLayerEyeSubmitInfo(first.parent)
        info = ulum.CompositorLayerSubmitInfo(left=eye)
        eye.texInfo = second.parent
        self.assertEqual(info.left.texInfo.graphicsAPI, G.DirectX)
        self.assertEqual(eye.texInfo.graphicsAPI, G.OpenGL)


def set_texinfo(owner, texture):
    owner.texInfo = texture.parent


class KeptSourcesTest(unittest.TestCase):
    """The sources kept by pointer fields of every kind: texture pointers, texInfo and a Buffer's data."""

    def test_overwriting_a_field_lets_go_of_the_old_source(self):
        new_vec = lambda: subclass(ulum.Vec3)(1, 2, 3)
        new_texture = lambda: subclass(ulum.GLTexture)()
        # (field, owner factory, setter, source factory)
        cases = [
            ("DX11Texture.texture", ulum.DX11Texture, lambda o, s: setattr(o, "texture", s), new_vec),
            ("GLTexture.context", ulum.GLTexture, lambda o, s: setattr(o, "context", s), new_vec),
            ("CompositorLayerEyeSubmitInfo.texInfo", ulum.CompositorLayerEyeSubmitInfo, set_texinfo, new_texture),
            ("CompositorLayerSubmitInfo.left.texInfo", ulum.CompositorLayerSubmitInfo,
             lambda o, s: set_texinfo(o.left, s), new_texture),
            ("Buffer.data", ulum.Buffer, lambda o, s: setattr(o, "data", s), new_vec),
            ("BitmapImage.image.data", ulum.BitmapImage, lambda o, s: setattr(o.image, "data", s), new_vec),
        ]
        for name, make_owner, store, make_source in cases:
            owner = make_owner()
            first, second = make_source(), make_source()
            first_alive, second_alive = weakref.ref(first), weakref.ref(second)
            store(owner, first)
            store(owner, second)
            del first, second
            self.assertTrue(collected(first_alive), name)
            self.assertFalse(collected(second_alive), name)
            del owner
            self.assertTrue(collected(second_alive), name)

    def test_chain_through_every_kind_is_released_from_its_head(self):
        # A submit info keeps a texture whose pointer keeps a Buffer whose data keeps a vector: letting go of
        # one link lets go of the next while the first release is still under way.
        releases = [
            ("submit info freed", lambda held: held.pop()),
            ("left eye replaced", lambda held: setattr(held[0], "left", ulum.CompositorLayerEyeSubmitInfo())),
            ("texInfo cleared through the eye view", lambda held: setattr(held[0].left, "texInfo", None)),
        ]
        for name, release in releases:
            vec = subclass(ulum.Vec3)(1, 2, 3)
            buf = subclass(ulum.Buffer)(vec, 12)
            texture = subclass(ulum.DX11Texture)()
            texture.texture = buf
            held = [ulum.CompositorLayerSubmitInfo(left=ulum.CompositorLayerEyeSubmitInfo(texture.parent))]
            alive = [weakref.ref(vec), weakref.ref(buf), weakref.ref(texture)]
            del vec, buf, texture
            self.assertEqual([collected(ref) for ref in alive], [False, False, False], name)
            self.assertEqual(memoryview(alive[1]()).tobytes(), struct.pack("=3f", 1, 2, 3), name)
            release(held)
            self.assertEqual([collected(ref) for ref in alive], [True, True, True], name)


class DocTest(unittest.TestCase):
    def test_class_docstrings(self):
        cases = [
            (ulum.CompositorLayerCreateInfo, "Struct used to define the settings for a compositor client.\n\n"
                                             "Structure"),
            (ulum.CompositorLayer, "Struct used to store information about an existing compositor layer (after it "
                                   "is created)\n\n"),
            (ulum.AdapterId, "Struct used to identify a GPU adapter (Windows only)"),
            (ulum.CompositorTexture, "Base class of API-specific texture classes"),
            (ulum.DX11Texture, "Struct used to submit a DirectX 11 texture"),
            (ulum.GLTexture, "Struct used to submit an OpenGL texture\n\n"),
            (ulum.MetalTexture, "Struct used to submit a texture using the Apple Metal API"),
            (ulum.TextureBounds, "Struct to represent coordinates in normalized space\n\n"),
            (ulum.CompositorLayerEyeSubmitInfo, "Struct used to conglomerate the texture settings for a single "
                                                "eye, when submitting a given layer"),
            (ulum.CompositorLayerSubmitInfo, "Struct used to conglomerate the texture settings when submitting a "
                                             "given layer"),
        ]
        for cls, prefix in cases:
            self.assertTrue(cls.__doc__.startswith(prefix), (cls.__name__, cls.__doc__))

    def test_attribute_docstrings(self):
        cases = [
            (ulum.CompositorLayerCreateInfo, "type", "The type (layer) upon which the client will draw"),
            (ulum.CompositorLayer, "idealResolutionPerEye",
             "The optimal resolution for a submitted buffer on this layer (for a single eye).\n\n\t\t"),
            (ulum.AdapterId, "lowPart", "On windows, this together with `highPart` forms a LUID structure"),
            (ulum.CompositorTexture, "graphicsAPI", "If this is DirectX, this object must be a Zirk_DX11Texture\n"),
            (ulum.DX11Texture, "parent", "Parent object"),
            (ulum.GLTexture, "textureId", "The opengl id of the texture, as returned by glGenTextures"),
            (ulum.CompositorLayerEyeSubmitInfo, "texInfo", "Texture to submit for this eye\n"),
            (ulum.CompositorLayerSubmitInfo, "left", "Information about the left eye"),
        ]
        for cls, name, prefix in cases:
            doc = getattr(cls, name).__doc__
            self.assertTrue(doc.startswith(prefix), (cls.__name__, name, doc))

    def test_constructor_signatures(self):
        cases = [
            (ulum.CompositorLayerCreateInfo,
             "__init__(self: ulum.CompositorLayerCreateInfo, type: ulum.CompositorLayerType"),
            (ulum.CompositorLayerEyeSubmitInfo,
             "__init__(self: ulum.CompositorLayerEyeSubmitInfo, texInfo: Optional[ulum.CompositorTexture]"),
            (ulum.CompositorLayerSubmitInfo,
             "__init__(self: ulum.CompositorLayerSubmitInfo, layerId: int"),
            (ulum.AdapterId, "__init__(self: ulum.AdapterId, lowPart: int"),
        ]
        for cls, prefix in cases:
            self.assertTrue(cls.__init__.__doc__.startswith(prefix), cls.__init__.__doc__)


if __name__ == "__main__":
    unittest.main()
