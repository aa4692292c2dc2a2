"""Ray, Pose, GazeVector and GazeConvergenceData: construction, scalar and nested attributes (nested ones
are views into the owner's record), argument refusals, text forms, and the comparisons of Ray."""
import gc
import struct
import unittest

import ulum

NAN = float("nan")
MAX_U64 = 2 ** 64 - 1


def f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def vec(v):
    return (v.x, v.y, v.z)


def quat(q):
    return (q.x, q.y, q.z, q.w)


def ray(r):
    return (vec(r.origin), vec(r.direction))


def plain(obj):
    """Every field of obj as nested tuples of Python values, so that two objects can be compared whole."""
    out = []
    for name in FIELDS[type(obj)]:
        value = getattr(obj, name)
        if isinstance(value, ulum.Vec3):
            value = vec(value)
        elif isinstance(value, ulum.Quaternion):
            value = quat(value)
        elif isinstance(value, ulum.Ray):
            value = ray(value)
        out.append(value)
    return tuple(out)


POSE_VECTORS = ("angularVelocity", "angularAcceleration", "position", "standingPosition", "velocity",
                "acceleration")
FIELDS = {
    ulum.Ray: ("origin", "direction"),
    ulum.Pose: ("id", "timestamp", "orientation") + POSE_VECTORS,
    ulum.GazeVector: ("id", "timestamp", "vector"),
    ulum.GazeConvergenceData: ("id", "timestamp", "ray", "distance", "pupilDilation", "attention"),
}
ZERO = (0.0, 0.0, 0.0)
FORWARD = (0.0, 0.0, 1.0)
DEFAULTS = {
    ulum.Ray: (ZERO, FORWARD),
    ulum.Pose: (0, 0, (0.0, 0.0, 0.0, 1.0)) + (ZERO,) * 6,
    ulum.GazeVector: (0, 0, FORWARD),
    ulum.GazeConvergenceData: (0, 0, (ZERO, FORWARD), 0.0, 0.0, False),
}


class ClassTextTest(unittest.TestCase):
    def test_docstrings_and_signatures(self):
        cases = [
            (ulum.Ray, "Struct to represent a Ray"),
            (ulum.Pose, "Struct to represent a combination of position and orientation of Zirk Headset"),
            (ulum.GazeVector,
             "Struct to represent a unit vector out from the eye center along which that eye is looking"),
            (ulum.GazeConvergenceData, "Struct to represent the vector pointing where the user is looking at."),
        ]
        for cls, first_line in cases:
            lines = cls.__doc__.split("\n")
            self.assertEqual(lines[0], first_line)
            self.assertEqual(lines[1], "")
            self.assertTrue(lines[2])
            init = cls.__init__.__doc__
            self.assertTrue(init.startswith("__init__(self: ulum.%s, " % cls.__name__), init)
            positions = [init.index(name + ": ") for name in FIELDS[cls]]
            self.assertEqual(positions, sorted(positions), cls)
        self.assertEqual(ulum.Ray.__doc__.split("\n")[2], "Stores the start point and direction of a Ray")
        # Record-typed defaults are objects of the registered classes, shown by their text forms.
        self.assertIn("ray: ulum.Ray", ulum.GazeConvergenceData.__init__.__doc__)
        self.assertIn("<Ray: <Vec3: 0, 0, 0>, <Vec3: 0, 0, 1>>", ulum.GazeConvergenceData.__init__.__doc__)
        self.assertIn("<Quaternion: 0, 0, 0, 1>", ulum.Pose.__init__.__doc__)

    def test_member_docstrings(self):
        cases = [
            (ulum.Ray.origin, "The start point of the Ray"),
            (ulum.Pose.id, "Incremental counter which tells if the coord captured is a fresh value at a given frame"),
            (ulum.Pose.standingPosition, "The position of headset including offset for camera location. Will not "
                                         "tare to zero. Use for standing applications"),
            (ulum.GazeVector.vector, "Directional veector of the gaze"),
            (ulum.GazeVector.id,
             "Incremental counter which tells if the convergence data is a fresh value at a given frame"),
            (ulum.GazeConvergenceData.distance, "The expected distance to the convergence point, Range: 0 to Infinity"),
            (ulum.GazeConvergenceData.timestamp, "The time at which the convergence data was captured, in "
                                                 "microseconds since an unspecified epoch"),
        ]
        for attribute, text in cases:
            self.assertEqual(attribute.__doc__, text)
        methods = [
            (ulum.Ray.__eq__, "Returns `True` if the two rays are the same."),
            (ulum.Ray.__ne__, "Returns `True` if the two rays are note the same."),
            (ulum.Ray.__repr__, "Returns a string representation of the ray."),
            (ulum.Pose.__repr__, "Returns a string representation of the pose."),
            (ulum.GazeVector.__repr__, "Returns a string representation of the gaze."),
            (ulum.GazeConvergenceData.__repr__, "Returns a string representation of the gaze convergence data."),
        ]
        for method, text in methods:
            self.assertTrue(method.__doc__.rstrip().endswith("\n\n" + text), method.__doc__)


class ConstructionTest(unittest.TestCase):
    def test_defaults(self):
        for cls, expected in DEFAULTS.items():
            obj = cls()
            self.assertEqual(plain(obj), expected, cls)

    def test_arguments_by_position_and_keyword(self):
        q = ulum.Quaternion(0.1, 0.2, 0.3, 0.4)
        a, b = ulum.Vec3(1, 2, 3), ulum.Vec3(-4, 0.5, 6)
        cases = [
            (ulum.Ray, (a,), {}, (vec(a), FORWARD)),
            (ulum.Ray, (), {"direction": b}, (ZERO, vec(b))),
            (ulum.Pose, (MAX_U64, 7, q), {"velocity": a},
             (MAX_U64, 7, quat(q), ZERO, ZERO, ZERO, ZERO, vec(a), ZERO)),
            (ulum.Pose, (), {"acceleration": b, "angularVelocity": a, "timestamp": 3},
             (0, 3, (0.0, 0.0, 0.0, 1.0), vec(a), ZERO, ZERO, ZERO, ZERO, vec(b))),
            (ulum.GazeVector, (1, 2, a), {}, (1, 2, vec(a))),
            (ulum.GazeVector, (), {"vector": b}, (0, 0, vec(b))),
            (ulum.GazeConvergenceData, (5, 6, ulum.Ray(a, b), 0.1, 2, True), {},
             (5, 6, (vec(a), vec(b)), f32(0.1), 2.0, True)),
            (ulum.GazeConvergenceData, (), {"attention": True, "pupilDilation": 1.5},
             (0, 0, (ZERO, FORWARD), 0.0, 1.5, True)),
        ]
        for cls, args, kwargs, expected in cases:
            self.assertEqual(plain(cls(*args, **kwargs)), expected, (cls, args, kwargs))

    def test_arguments_are_copied_in(self):
        a = ulum.Vec3(1, 2, 3)
        r = ulum.Ray(a, a)
        a.x = 9
        r.origin.y = 8
        self.assertEqual(ray(r), ((1.0, 8.0, 3.0), (1.0, 2.0, 3.0)))
        self.assertEqual(vec(a), (9.0, 2.0, 3.0))
        # Objects made from the defaults never share storage with them or with each other.
        first, second = ulum.GazeConvergenceData(), ulum.GazeConvergenceData()
        first.ray.direction.z = 2
        self.assertEqual(ray(second.ray), (ZERO, FORWARD))
        self.assertEqual(ray(ulum.GazeConvergenceData().ray), (ZERO, FORWARD))

    def test_refused_arguments(self):
        cases = [
            (ulum.Ray, (None,), {}),
            (ulum.Ray, (ulum.Vec3(), ulum.Quaternion()), {}),
            (ulum.Ray, ((0, 0, 0),), {}),
            (ulum.Ray, (), {"start": ulum.Vec3()}),
            (ulum.Pose, (-1,), {}),
            (ulum.Pose, (2 ** 64,), {}),
            (ulum.Pose, (0, 1.5), {}),
            (ulum.Pose, (0, 0, ulum.Vec3()), {}),
            (ulum.Pose, (), {"position": None}),
            (ulum.GazeVector, ("1",), {}),
            (ulum.GazeVector, (0, 0, None), {}),
            (ulum.GazeConvergenceData, (0, 0, ulum.Vec3()), {}),
            (ulum.GazeConvergenceData, (), {"distance": "far"}),
            (ulum.GazeConvergenceData, (), {"ray": None}),
        ]
        for cls, args, kwargs in cases:
            with self.assertRaises(TypeError) as caught:
                cls(*args, **kwargs)
            self.assertIn("__init__(): incompatible constructor arguments", str(caught.exception))


class ScalarAttributeTest(unittest.TestCase):
    def test_assignment(self):
        cases = [
            # class, attribute, assigned, read back
            (ulum.Pose, "id", MAX_U64, MAX_U64),
            (ulum.Pose, "timestamp", 123456789012345, 123456789012345),
            (ulum.GazeVector, "id", 2 ** 32, 2 ** 32),
            (ulum.GazeConvergenceData, "timestamp", 0, 0),
            (ulum.GazeConvergenceData, "distance", 0.1, f32(0.1)),
            (ulum.GazeConvergenceData, "distance", 3, 3.0),
            (ulum.GazeConvergenceData, "pupilDilation", 1e-50, 0.0),
            (ulum.GazeConvergenceData, "attention", True, True),
            (ulum.GazeConvergenceData, "attention", None, False),
        ]
        for cls, name, value, expected in cases:
            obj = cls()
            if name == "attention" and expected is False:
                obj.attention = True
            setattr(obj, name, value)
            got = getattr(obj, name)
            self.assertEqual(got, expected, (cls, name, value))
            if isinstance(expected, (bool, float)):
                self.assertIs(type(got), type(expected), (cls, name, value))

    def test_refused_values_leave_the_object(self):
        cases = [
            (ulum.Pose, "id", -1),
            (ulum.Pose, "id", 2 ** 64),
            (ulum.Pose, "timestamp", 1.0),
            (ulum.GazeVector, "timestamp", None),
            (ulum.GazeConvergenceData, "distance", "1"),
            (ulum.GazeConvergenceData, "pupilDilation", None),
            (ulum.GazeConvergenceData, "attention", "yes"),
        ]
        for cls, name, value in cases:
            obj = cls()
            before = plain(obj)
            with self.assertRaises(TypeError):
                setattr(obj, name, value)
            self.assertEqual(plain(obj), before, (cls, name, value))

    def test_no_other_attributes(self):
        for cls in FIELDS:
            obj = cls()
            with self.assertRaises(AttributeError):
                obj.confidence = 1.0
            self.assertFalse(hasattr(obj, "__dict__"))


class NestedAttributeTest(unittest.TestCase):
    def nested_fields(self):
        """(owner, attribute, class) for every record-typed field, on a fresh owner each."""
        out = [(ulum.Ray(), name, ulum.Vec3) for name in FIELDS[ulum.Ray]]
        out.append((ulum.Pose(), "orientation", ulum.Quaternion))
        out.extend((ulum.Pose(), name, ulum.Vec3) for name in POSE_VECTORS)
        out.append((ulum.GazeVector(), "vector", ulum.Vec3))
        out.append((ulum.GazeConvergenceData(), "ray", ulum.Ray))
        return out

    def test_reading_gives_a_view_that_writes_through(self):
        for owner, name, cls in self.nested_fields():
            view = getattr(owner, name)
            self.assertIs(type(view), cls)
            if cls is ulum.Ray:
                view.origin.x = 4
                self.assertEqual(owner.ray.origin.x, 4.0)
            else:
                view.x = 4
                self.assertEqual(getattr(owner, name).x, 4.0, name)
            # Only that field changed.
            others = [n for n in FIELDS[type(owner)] if n != name]
            fresh = type(owner)()
            self.assertEqual([plain(owner)[FIELDS[type(owner)].index(n)] for n in others],
                             [plain(fresh)[FIELDS[type(fresh)].index(n)] for n in others], name)

    def test_view_two_levels_deep(self):
        data = ulum.GazeConvergenceData()
        data.ray.direction.z = 2
        self.assertEqual(data.ray.direction.z, 2.0)
        direction = data.ray.direction
        direction.x = -1
        self.assertEqual(ray(data.ray), (ZERO, (-1.0, 0.0, 2.0)))

    def test_view_keeps_the_owner_alive(self):
        direction = ulum.GazeConvergenceData(ray=ulum.Ray(direction=ulum.Vec3(7, 8, 9))).ray.direction
        orientation = ulum.Pose(orientation=ulum.Quaternion(1, 2, 3, 4)).orientation
        gc.collect()
        filler = [ulum.GazeConvergenceData(ray=ulum.Ray(ulum.Vec3(), ulum.Vec3(-1, -1, -1))) for _ in range(50)]
        self.assertEqual(vec(direction), (7.0, 8.0, 9.0))
        self.assertEqual(quat(orientation), (1.0, 2.0, 3.0, 4.0))
        direction.y = 1
        self.assertEqual(direction.y, 1.0)
        del filler

    def test_assignment_copies_the_value(self):
        for owner, name, cls in self.nested_fields():
            if cls is ulum.Ray:
                given = ulum.Ray(ulum.Vec3(1, 2, 3), ulum.Vec3(4, 5, 6))
            elif cls is ulum.Quaternion:
                given = ulum.Quaternion(1, 2, 3, 4)
            else:
                given = ulum.Vec3(1, 2, 3)
            setattr(owner, name, given)
            stored = plain(owner)[FIELDS[type(owner)].index(name)]
            expected = ray(given) if cls is ulum.Ray else (quat(given) if cls is ulum.Quaternion else vec(given))
            self.assertEqual(stored, expected, name)
            # The given object stays separate in both directions.
            if cls is ulum.Ray:
                given.origin.x = 100
                getattr(owner, name).direction.x = -100
                self.assertEqual(ray(given), ((100.0, 2.0, 3.0), (4.0, 5.0, 6.0)))
            else:
                given.x = 100
                getattr(owner, name).y = -100
                self.assertEqual(given.y, 2.0)
            self.assertEqual(plain(owner)[FIELDS[type(owner)].index(name)][0], expected[0], name)

    def test_refused_assignments_leave_the_field(self):
        cases = [
            (ulum.GazeVector(), "vector", None),
            (ulum.GazeVector(), "vector", (1, 2, 3)),
            (ulum.Pose(), "orientation", ulum.Vec3()),
            (ulum.Pose(), "position", ulum.Quaternion()),
            (ulum.Pose(), "velocity", None),
            (ulum.Ray(), "origin", ulum.Vec2()),
            (ulum.GazeConvergenceData(), "ray", ulum.Vec3()),
            (ulum.GazeConvergenceData(), "ray", None),
        ]
        for owner, name, value in cases:
            before = plain(owner)
            with self.assertRaises(TypeError):
                setattr(owner, name, value)
            self.assertEqual(plain(owner), before, (type(owner), name))


class TextFormTest(unittest.TestCase):
    def test_text_forms(self):
        zero = "<Vec3: 0, 0, 0>"
        cases = [
            (ulum.Ray(), "<Ray: <Vec3: 0, 0, 0>, <Vec3: 0, 0, 1>>"),
            (ulum.Ray(ulum.Vec3(1.5, -2, 1e-7), ulum.Vec3(1234567, 0.1, -0.0)),
             "<Ray: <Vec3: 1.5, -2, 1e-07>, <Vec3: 1.23457e+06, 0.1, -0>>"),
            (ulum.Pose(),
             "<Pose: id: 0timestamp: 0orientation: <Quaternion: 0, 0, 0, 1>angularVelocity: " + zero +
             "angularAcceleration: " + zero + "position: " + zero + "standingPosition: " + zero +
             "velocity: " + zero + "acceleration: " + zero + ">"),
            (ulum.Pose(MAX_U64, 42, ulum.Quaternion(0.5, 0, 0, -1), ulum.Vec3(1, 2, 3), ulum.Vec3(4, 5, 6),
                       ulum.Vec3(7, 8, 9), ulum.Vec3(10, 11, 12), ulum.Vec3(13, 14, 15), ulum.Vec3(16, 17, 18)),
             "<Pose: id: 18446744073709551615timestamp: 42orientation: <Quaternion: 0.5, 0, 0, -1>"
             "angularVelocity: <Vec3: 1, 2, 3>angularAcceleration: <Vec3: 4, 5, 6>position: <Vec3: 7, 8, 9>"
             "standingPosition: <Vec3: 10, 11, 12>velocity: <Vec3: 13, 14, 15>acceleration: <Vec3: 16, 17, 18>>"),
            (ulum.GazeVector(), "<GazeVector: id: 0timestamp: 0vector: <Vec3: 0, 0, 1>>"),
            (ulum.GazeVector(12, 3000000000, ulum.Vec3(-0.25, 0.5, 0.8)),
             "<GazeVector: id: 12timestamp: 3000000000vector: <Vec3: -0.25, 0.5, 0.8>>"),
            (ulum.GazeConvergenceData(),
             "<GazeConvergenceData: id: 0timestamp: 0ray: <Ray: <Vec3: 0, 0, 0>, <Vec3: 0, 0, 1>>"
             "distance: 0pupilDilation: 0attention: 0>"),
            (ulum.GazeConvergenceData(1, 2, ulum.Ray(direction=ulum.Vec3(0, 1, 0)), 0.1, 1234567.0, True),
             "<GazeConvergenceData: id: 1timestamp: 2ray: <Ray: <Vec3: 0, 0, 0>, <Vec3: 0, 1, 0>>"
             "distance: 0.1pupilDilation: 1.23457e+06attention: 1>"),
        ]
        for obj, text in cases:
            self.assertEqual(repr(obj), text)
            self.assertIs(type(obj.__repr__()), type(u""))

    def test_text_follows_changes_through_views(self):
        data = ulum.GazeConvergenceData()
        data.ray.origin.y = 2.5
        self.assertIn("ray: <Ray: <Vec3: 0, 2.5, 0>, ", repr(data))


class RayComparisonTest(unittest.TestCase):
    def test_equality(self):
        cases = [
            (ulum.Ray(), ulum.Ray(ulum.Vec3(0, 0, 0), ulum.Vec3(0, 0, 1)), True),
            (ulum.Ray(ulum.Vec3(-0.0, 0, 0), ulum.Vec3(0, -0.0, 1)), ulum.Ray(), True),
            (ulum.Ray(ulum.Vec3(0.1, 0, 0)), ulum.Ray(ulum.Vec3(f32(0.1), 0, 0)), True),
            (ulum.Ray(ulum.Vec3(1, 2, 3)), ulum.Ray(ulum.Vec3(1, 2, 3), ulum.Vec3(0, 0, 1)), True),
        ]
        # A difference in any one of the six components makes them unequal.
        for part in ("origin", "direction"):
            for name in ("x", "y", "z"):
                other = ulum.Ray()
                setattr(getattr(other, part), name, 5)
                cases.append((ulum.Ray(), other, False))
        for left, right, equal in cases:
            self.assertIs(left == right, equal, (left, right))
            self.assertIs(left != right, not equal, (left, right))
            self.assertIs(right == left, equal, (left, right))

    def test_nan_is_unequal_to_itself(self):
        for part in ("origin", "direction"):
            r = ulum.Ray()
            getattr(r, part).z = NAN
            self.assertIs(r == r, False, part)
            self.assertIs(r != r, True, part)

    def test_other_objects_fall_back_to_identity(self):
        r = ulum.Ray()
        for other in (5, None, "ray", ulum.Vec3(), (ZERO, FORWARD), ulum.GazeVector()):
            self.assertIs(r == other, False, other)
            self.assertIs(r != other, True, other)
            self.assertIs(other == r, False, other)

    def test_rays_hash_by_identity(self):
        a, b = ulum.Ray(), ulum.Ray()
        self.assertTrue(a == b)
        self.assertEqual(hash(a), object.__hash__(a))
        self.assertEqual(len(set([a, b])), 2)

    def test_other_classes_have_no_value_comparison(self):
        for cls in (ulum.Pose, ulum.GazeVector, ulum.GazeConvergenceData):
            a, b = cls(), cls()
            self.assertIs(a == b, False, cls)
            self.assertIs(a == a, True, cls)


if __name__ == "__main__":
    unittest.main()
