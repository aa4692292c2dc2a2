"""The enum classes of ulum: members, text forms, strict comparison, hashing, pickling and the flag
operators of the two capability enums. Runs under every interpreter that has a build, 2.7 included."""
import copy
import pickle
import sys
import unittest

import ulum

PY2 = sys.version_info[0] == 2
# Dictionaries keep insertion order from 3.6 on; 2.7's order is the interpreter's own.
ORDERED_DICTS = sys.version_info[:2] >= (3, 6)
INT32_MIN = -2 ** 31
INT32_MAX = 2 ** 31 - 1

ERROR_CODES = [
    ("None_", 0),
    ("Connection_General", 1), ("Connect_NotConnected", 7), ("Connect_ServerUnreachable", 2),
    ("Connect_RegisterFailed", 3), ("Connect_DeregisterFailed", 8), ("Connect_RuntimeVersionTooOld", 4),
    ("Connect_HeartbeatNoReply", 5), ("Connect_ClientVersionTooOld", 6),
    ("API_General", 100), ("API_InitNotCalled", 101), ("API_InitAlreadyCalled", 102),
    ("API_InvalidArgument", 103), ("API_NotRegistered", 104), ("API_NullInPointer", 110),
    ("API_InvalidEnumValue", 111), ("API_NullOutPointersOnly", 120), ("API_OverlappingOutPointers", 121),
    ("API_CompositorNotSwapped", 122), ("API_Timeout", 130),
    ("Data_General", 1000), ("Data_RegisteredWrongVersion", 1001), ("Data_UnreadableNotFound", 1002),
    ("Data_NoUpdate", 1003), ("Data_Uncalibrated", 1004), ("Data_MissingIPCData", 1005),
    ("Hardware_General", 2000), ("Hardware_CoreFault", 2001), ("Hardware_CameraFault", 2002),
    ("Hardware_IMUFault", 2003), ("Hardware_ScreenFault", 2004), ("Hardware_SecurityFault", 2005),
    ("Hardware_Disconnected", 2006), ("Hardware_WrongFirmwareVersion", 2007),
    ("Server_General", 3000), ("Server_HardwareInterfaceInvalid", 3001), ("Server_HeartbeatNotRegistered", 3002),
    ("Server_DataCreationError", 3003), ("Server_ModuleError_ET", 3004),
    ("Code_NotImplementedYet", 4000), ("Code_FunctionDeprecated", 4001),
    ("Position_NoObjectsInView", 5000), ("Position_NoDlibRegressor", 5001), ("Position_NoCascadeClassifier", 5002),
    ("Position_NoModel", 5003), ("Position_NoImages", 5004), ("Position_InvalidFile", 5005),
    ("Position_NoCamParaSet", 5006), ("Position_CantUpdateOptical", 5007), ("Position_ObjectNotTracked", 5008),
    ("Position_NoCameraFound", 5009),
    ("Eye_Left_NoDlibRegressor", 6000), ("Eye_Right_NoDlibRegressor", 6001), ("Eye_CalibrationFailed", 6002),
    ("Eye_LoadCalibrationFailed", 6003),
    ("User_General", 7000), ("User_ErrorLoadingProfile", 7001),
    ("Compositor_UnableToCreateDeviceAndContext", 8000), ("Compositor_UnableToUseTexture", 8001),
    ("Compositor_DeviceMismatch", 8002), ("Compositor_IncompatibleCompositorVersion", 8003),
    ("Compositor_UnableToFindRuntime", 8004), ("Compositor_DisconnectedFromRuntime", 8006),
    ("Compositor_ErrorCreatingTexturesOnDevice", 8008), ("Compositor_NoEyeSpecifiedForSubmit", 8009),
    ("UnknownError", 9000),
]

# (class name, first docstring line, members in registration order)
ENUMS = [
    ("ClientCapabilities", "List of capabilities usable by clients",
     [("None_", 0), ("Gaze", 1), ("Orientation", 2), ("Position", 4)]),
    ("ErrorCode", "An enum of error codes that the system may return", ERROR_CODES),
    ("CompositorLayerType", "Compositor layer type, which defines the order that clients are composited)",
     [("Base", 0), ("Overlay", 0x10000), ("Diagnostic", 0x20000)]),
    ("LogLevel", "Severity level of log messages", [("Debug", 0), ("Warning", 1), ("Error", 2)]),
    ("Eye", "Enum to identify which eye is being used", [("Neither", 0), ("Left", 1), ("Right", 2), ("Both", 3)]),
    ("GraphicsAPI", "enum for type of Graphics API", [("DirectX", 0), ("OpenGL", 1), ("Metal", 2)]),
    ("AlphaMode", "Enum to help interpret the alpha of texture", [("Auto", 0), ("One", 1), ("Sample", 2)]),
    ("ResearchCapabilities", "Research-API-specific capabilities",
     [("None_", 0), ("EyeImage", 1), ("PositionImage", 2)]),
    ("ImageType", "Indicates the source of an image", [("StereoEye", 0), ("Position", 1)]),
]

Caps = ulum.ClientCapabilities
Research = ulum.ResearchCapabilities
Error = ulum.ErrorCode


def enum_classes():
    for name, doc, members in ENUMS:
        yield getattr(ulum, name), doc, members


class MembersTest(unittest.TestCase):
    def test_members_are_class_attributes_with_their_values_and_texts(self):
        for cls, _, members in enum_classes():
            for name, value in members:
                member = getattr(cls, name)
                self.assertIs(type(member), cls)
                self.assertEqual(int(member), value, cls.__name__ + "." + name)
                self.assertEqual(repr(member), cls.__name__ + "." + name)
                self.assertEqual(str(member), repr(member))
                self.assertEqual(repr(cls(value)), cls.__name__ + "." + name)

    def test_members_dictionary_lists_every_member_object(self):
        for cls, _, members in enum_classes():
            table = cls.__members__
            names = [name for name, _ in members]
            if ORDERED_DICTS:
                self.assertEqual(list(table.keys()), names)
            else:
                self.assertEqual(sorted(table.keys()), sorted(names))
            for name in names:
                self.assertIs(table[name], getattr(cls, name))
        self.assertEqual(len(Error.__members__), 66)
        self.assertEqual(len(Caps.__members__), 4)

    def test_members_dictionary_is_a_new_copy_each_time(self):
        table = Caps.__members__
        del table["Gaze"]
        table["Extra"] = Caps(8)
        self.assertIsNot(Caps.__members__, table)
        self.assertEqual(sorted(Caps.__members__.keys()), ["Gaze", "None_", "Orientation", "Position"])
        self.assertEqual(repr(Caps(8)), "ClientCapabilities.???")

    def test_members_are_not_copied_into_the_module(self):
        for name in ("Gaze", "Both", "None_", "API_Timeout", "Position", "Debug", "StereoEye"):
            self.assertFalse(hasattr(ulum, name), name)

    def test_docstrings_start_with_their_line(self):
        for cls, doc, _ in enum_classes():
            self.assertEqual(cls.__doc__.split("\n")[0], doc)
        self.assertEqual(ulum.LogLevel.__doc__, "Severity level of log messages")
        self.assertEqual(Research.__doc__, "Research-API-specific capabilities")
        self.assertIn("- `Position:`: Enables headset position tracking", Caps.__doc__.split("\n"))

    def test_error_code_docstring_lists_every_member_in_order_under_its_group(self):
        lines = Error.__doc__.split("\n")
        listed = [line[3:line.index("`", 3)] for line in lines if line.startswith("- `")]
        self.assertEqual(listed, [name for name, _ in ERROR_CODES])
        self.assertIn("- `None_`: No errors", lines)
        headings = [line for line in lines if line.startswith("// ")]
        self.assertEqual(headings, ["// Connection errors", "// API usage errors", "// Data Errors",
                                    "// Hardware Errors", "// Server Response Errors", "// Code and placeholders",
                                    "// Position Tracking", "// Eye Tracking", "// User", "// Compositor",
                                    "// Generic"])
        for heading in headings:
            self.assertEqual(lines[lines.index(heading) - 1], "")
        for line in lines:
            if line.startswith("- `API_") or line.startswith("- `Compositor_") or line.startswith("- `UnknownError"):
                self.assertIn("`: ", line)
            elif line.startswith("- `") and not line.startswith("- `None_"):
                self.assertTrue(line.endswith("`"), line)


class ConstructorTest(unittest.TestCase):
    def test_holds_any_32_bit_integer_unchanged(self):
        for value, text in [(130, "ErrorCode.API_Timeout"), (9, "ErrorCode.???"), (8005, "ErrorCode.???"),
                            (-1, "ErrorCode.???"), (INT32_MIN, "ErrorCode.???"), (INT32_MAX, "ErrorCode.???")]:
            code = Error(value)
            self.assertEqual(int(code), value)
            self.assertEqual(repr(code), text)
        self.assertEqual(int(ulum.Eye(7)), 7)

    def test_refuses_what_is_not_a_32_bit_integer(self):
        for args in [(), (1.0,), ("1",), (None,), (INT32_MAX + 1,), (INT32_MIN - 1,), (1, 2)]:
            self.assertRaises(TypeError, Error, *args)
        self.assertRaises(TypeError, lambda: Error(arg0=1))
        self.assertRaises(TypeError, lambda: Error(value=1))

    def test_a_constructed_object_is_not_the_member(self):
        self.assertIsNot(Error(130), Error.API_Timeout)
        self.assertEqual(Error(130), Error.API_Timeout)

    def test_an_object_whose_constructor_never_ran_holds_zero(self):
        if PY2:
            self.skipTest("Python 2 refuses __new__ of the module's classes")
        bare = Error.__new__(Error)
        self.assertEqual(int(bare), 0)
        self.assertEqual(repr(bare), "ErrorCode.None_")

    def test_objects_take_no_other_attributes(self):
        code = Error(1)
        self.assertRaises(AttributeError, setattr, code, "extra", 2)


class ComparisonTest(unittest.TestCase):
    def test_equality_with_the_same_enum_and_with_none(self):
        cases = [
            # (left, right, equal)
            (Error(130), Error.API_Timeout, True),
            (Error.None_, Error(0), True),
            (Error.None_, Error.Connection_General, False),
            (Caps.Gaze + Caps.Orientation, Caps(3), True),
            (ulum.Eye.Both, ulum.Eye(3), True),
            (Error.None_, None, False),
            (Caps.None_, None, False),
        ]
        for left, right, equal in cases:
            self.assertIs(left == right, equal, "%r == %r" % (left, right))
            self.assertIs(left != right, not equal, "%r != %r" % (left, right))

    def test_comparing_with_integers_or_other_enums_raises(self):
        for left, right in [(Error.None_, 0), (Error.API_Timeout, 130), (Error.None_, Caps.None_),
                            (ulum.Eye.Left, ulum.ImageType.Position), (ulum.LogLevel.Debug, "Debug"),
                            (Caps.Gaze, 1.0)]:
            self.assertRaises(TypeError, lambda: left == right)
            self.assertRaises(TypeError, lambda: left != right)
            self.assertRaises(TypeError, lambda: right == left)
        self.assertEqual(int(Error.None_), 0)

    def test_enums_have_no_ordering(self):
        if PY2:
            self.skipTest("Python 2 orders any two objects")
        for op in [lambda a, b: a < b, lambda a, b: a <= b, lambda a, b: a > b, lambda a, b: a >= b]:
            self.assertRaises(TypeError, op, Error(1), Error(2))

    def test_every_object_is_true_and_has_no_bitwise_operators(self):
        for value in [Error.None_, Caps.None_, Research.None_, ulum.Eye.Neither, Error(0), Caps(0)]:
            self.assertTrue(value)
        for op in [lambda: Caps.Gaze | Caps.Position, lambda: Caps.Gaze & Caps.Position,
                   lambda: ~Caps.Gaze, lambda: -Caps.Gaze, lambda: Caps.Gaze ^ Caps.Position]:
            self.assertRaises(TypeError, op)

    def test_hash_is_the_value_so_equal_objects_share_dictionary_entries(self):
        self.assertEqual(hash(Error.API_Timeout), 130)
        self.assertEqual(hash(Error(INT32_MIN)), hash(INT32_MIN))
        table = {Error.API_Timeout: "timeout", Caps.Gaze: "gaze"}
        self.assertEqual(table[Error(130)], "timeout")
        self.assertEqual(table[Caps(1)], "gaze")
        self.assertEqual(len(set([Error(5), Error(5), Error.Connect_HeartbeatNoReply])), 1)

    def test_int_conversion(self):
        self.assertIs(type(int(Error.API_Timeout)), int)
        self.assertEqual(int(ulum.CompositorLayerType.Diagnostic), 131072)
        self.assertEqual(int(Caps(-5)), -5)
        if PY2:
            self.assertEqual(long(Error.UnknownError), 9000)  # noqa: F821 (Python 2 only)
            self.assertIs(type(long(Error.UnknownError)), long)  # noqa: F821
        else:
            self.assertFalse(hasattr(Error, "__long__"))


class CapabilityOperatorTest(unittest.TestCase):
    def test_union_removal_and_containment(self):
        C, R = Caps, Research
        cases = [
            # (result, value, text)
            (C.Gaze + C.Orientation, 3, "ClientCapabilities.???"),
            ((C.Gaze + C.Orientation) - C.Gaze, 2, "ClientCapabilities.Orientation"),
            (C.Gaze - C.Gaze, 0, "ClientCapabilities.None_"),
            (C.Gaze - C.Position, 1, "ClientCapabilities.Gaze"),
            (C.Gaze + C.Gaze, 1, "ClientCapabilities.Gaze"),
            (C.None_ + C.Position, 4, "ClientCapabilities.Position"),
            (R.EyeImage + R.PositionImage, 3, "ResearchCapabilities.???"),
            (R(3) - R.PositionImage, 1, "ResearchCapabilities.EyeImage"),
            # whole 32-bit values, no masking to the defined bits
            (C(0x40000000) + C(INT32_MIN), -0x40000000, "ClientCapabilities.???"),
            (C(-1) - C.Gaze, -2, "ClientCapabilities.???"),
            (C(0x1F0) + C.Gaze, 0x1F1, "ClientCapabilities.???"),
            (C(-1) - C(INT32_MIN), INT32_MAX, "ClientCapabilities.???"),
        ]
        for result, value, text in cases:
            self.assertEqual(int(result), value, text)
            self.assertEqual(repr(result), text)

    def test_results_are_new_objects_of_the_enum(self):
        union = Caps.None_ + Caps.Gaze
        self.assertIs(type(union), Caps)
        self.assertEqual(union, Caps.Gaze)
        self.assertIsNot(union, Caps.Gaze)
        self.assertIsNot(Research.EyeImage - Research.None_, Research.EyeImage)
        self.assertEqual(int(Caps.Gaze), 1)  # operands unchanged

    def test_containment(self):
        C, R = Caps, Research
        both = C.Gaze + C.Orientation
        cases = [
            # (item, container, contained)
            (C.Gaze, both, True), (C.Orientation, both, True), (C.Position, both, False),
            (both, both, True), (both, C.Gaze, False), (C(5), C(7), True), (C(6), C(5), False),
            (R.EyeImage, R.EyeImage + R.PositionImage, True), (R.PositionImage, R.EyeImage, False),
            (C(INT32_MIN), C(-1), True), (C(-1), C(INT32_MAX), False),
        ]
        for item, container, contained in cases:
            self.assertIs(item in container, contained, "%d in %d" % (int(item), int(container)))

    def test_none_member_is_in_everything_and_holds_nothing(self):
        for value in [0, 1, 2, 3, 4, 7, -1, INT32_MIN]:
            self.assertTrue(Caps.None_ in Caps(value))
            self.assertIs(Caps(value) in Caps.None_, value == 0)
        self.assertTrue(Research.None_ in Research.None_)

    def test_mismatched_operands_are_refused(self):
        for cls, member in [(Caps, Caps.Gaze), (Research, Research.EyeImage)]:
            for other in [Research.EyeImage if cls is Caps else Caps.Gaze, 1, None, 1.0, "Gaze"]:
                self.assertRaises(TypeError, lambda: member + other)
                self.assertRaises(TypeError, lambda: member - other)
                self.assertRaises(TypeError, lambda: other + member)
                self.assertIs(member.__add__(other), NotImplemented)
                self.assertIs(member.__sub__(other), NotImplemented)
                self.assertIs(member.__contains__(other), NotImplemented)

    def test_only_the_capability_enums_have_the_operators(self):
        for cls, _, _ in enum_classes():
            flags = cls in (Caps, Research)
            for name in ("__add__", "__sub__", "__contains__"):
                self.assertEqual(hasattr(cls, name), flags, cls.__name__ + "." + name)
        self.assertRaises(TypeError, lambda: ulum.Eye.Left + ulum.Eye.Right)
        self.assertRaises(TypeError, lambda: ulum.Eye.Left in ulum.Eye.Both)

    def test_operator_docstrings(self):
        self.assertTrue(Caps.__add__.__doc__.rstrip().endswith(
            "Returns the union of two capabilities `cap1` and `cap2`."))
        self.assertTrue(Research.__sub__.__doc__.rstrip().endswith(
            "Returns the capability `cap2` but with `cap1` removed."))
        self.assertTrue(Caps.__contains__.__doc__.rstrip().endswith("Returns `True` iff `cap2 in cap1`."))
        self.assertTrue(Research.__contains__.__doc__.rstrip().endswith("Returns `True` iff `cap2 in cap1`"))


class StateTest(unittest.TestCase):
    SAMPLES = [Error.API_Timeout, Error(9), Error(INT32_MIN), Caps.Gaze + Caps.Position, Research(-1),
               ulum.Eye.Both, ulum.ImageType.Position, ulum.CompositorLayerType.Diagnostic, ulum.AlphaMode.Sample,
               ulum.GraphicsAPI.Metal, ulum.LogLevel.Error]

    def test_state_is_a_one_element_tuple_of_the_value(self):
        self.assertEqual(Error.API_Timeout.__getstate__(), (130,))
        self.assertIs(type(Error(5).__getstate__()[0]), int)

    def test_pickling_and_copying_give_an_equal_object_of_the_same_enum(self):
        copiers = [copy.copy, copy.deepcopy]
        for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
            copiers.append(lambda value, p=protocol: pickle.loads(pickle.dumps(value, p)))
        for copier in copiers:
            for value in self.SAMPLES:
                other = copier(value)
                self.assertIs(type(other), type(value))
                self.assertEqual(other, value)
                self.assertEqual(repr(other), repr(value))
                self.assertEqual(hash(other), hash(value))

    def test_setstate_replaces_the_value_of_an_object_of_the_callers_own(self):
        value = Error(5)
        self.assertIsNone(value.__setstate__((130,)))
        self.assertEqual(value, Error.API_Timeout)
        self.assertEqual(repr(value), "ErrorCode.API_Timeout")
        value.__setstate__((INT32_MIN,))
        self.assertEqual(int(value), INT32_MIN)

    def test_setstate_writes_through_a_view_of_a_record_field(self):
        info = ulum.CompositorLayerCreateInfo()
        view = info.type
        view.__setstate__((int(ulum.CompositorLayerType.Diagnostic),))
        self.assertEqual(info.type, ulum.CompositorLayerType.Diagnostic)

    def test_setstate_leaves_members_and_bad_states_alone(self):
        cases = [
            (Error.API_Timeout, (5,), ValueError),
            (Error(7), (), IndexError),
            (Error(7), ("7",), TypeError),
            (Error(7), (INT32_MAX + 1,), TypeError),
            (Error(7), [5], TypeError),
            (Error(7), 5, TypeError),
        ]
        for target, state, error in cases:
            before = int(target)
            with self.assertRaises(error, msg=repr(state)):
                target.__setstate__(state)
            self.assertEqual(int(target), before)
        self.assertEqual(repr(Error.API_Timeout), "ErrorCode.API_Timeout")
        with self.assertRaises(TypeError):
            Error.__setstate__(ulum.Eye(1), (1,))

    @unittest.skipIf(PY2, "2.7 refuses the binding library's __new__")
    def test_setstate_completes_an_object_made_by_new_alone(self):
        for _ in range(3):
            value = ulum.Eye.__new__(ulum.Eye)
            value.__setstate__((2,))
            self.assertEqual(value, ulum.Eye.Right)
            used = ulum.Eye.__new__(ulum.Eye)
            self.assertEqual(int(used), 0)
            used.__setstate__((3,))
            self.assertEqual(used, ulum.Eye.Both)

    def test_unpickled_member_is_a_new_object(self):
        other = pickle.loads(pickle.dumps(Error.None_, 2))
        self.assertIsNot(other, Error.None_)
        self.assertEqual(other, Error.None_)


if __name__ == "__main__":
    unittest.main()
