"""Versions and HeadsetHardwareInfo: constructors, attributes and their conversions, the text form of
Versions, and the UTF-8 storage of the hardware texts."""
import sys
import unittest

import ulum

PY2 = sys.version_info[0] == 2
TEXT = type(u"")

FIELDS = ("clientMajor", "clientMinor", "clientBuild", "clientProtocol", "runtimeMajor", "runtimeMinor",
          "runtimeBuild", "firmware", "maxFirmware", "minFirmware", "tooOldHeadsetConnected")
DEFAULTS = (-1,) * 10 + (False,)
DEFAULT_TEXT = ("<Versions: client: -1.-1.-1, runtime: -1.-1.-1, protocol: -1, min_firmware: -1, "
                "max_firmware: -1, too_old_headset: 0>")
TEXT_FIELDS = ("serialNumber", "manufacturer", "modelName")


def fields(versions):
    return tuple(getattr(versions, name) for name in FIELDS)


def with_changes(**changes):
    return tuple(changes.get(name, default) for name, default in zip(FIELDS, DEFAULTS))


class VersionsTest(unittest.TestCase):
    def test_class_texts(self):
        doc = ulum.Versions.__doc__
        self.assertTrue(doc.startswith("Struct to list various version info about the ZIRK software\n\n"), doc)
        self.assertIn("A negative value in any int field represents unknown.", doc)
        self.assertTrue(ulum.Versions.__repr__.__doc__.rstrip().endswith(
            "\n\nReturns a string representation of versions"))
        init = ulum.Versions.__init__.__doc__
        self.assertTrue(init.startswith("__init__(self: ulum.Versions, clientMajor: int"), init)
        positions = [init.index(name + ": ") for name in FIELDS]
        self.assertEqual(positions, sorted(positions))

    def test_constructors(self):
        cases = [
            ((), {}, DEFAULTS),
            ((1, 2, 3), {}, with_changes(clientMajor=1, clientMinor=2, clientBuild=3)),
            ((), {"minFirmware": 40, "maxFirmware": 51}, with_changes(minFirmware=40, maxFirmware=51)),
            (tuple(range(10, 20)) + (True,), {}, tuple(range(10, 20)) + (True,)),
            ((), {"firmware": 2147483647, "runtimeBuild": -2147483648},
             with_changes(firmware=2147483647, runtimeBuild=-2147483648)),
            ((), {"tooOldHeadsetConnected": 1}, with_changes(tooOldHeadsetConnected=True)),
            ((), {"tooOldHeadsetConnected": None}, DEFAULTS),
        ]
        for args, kwargs, expected in cases:
            versions = ulum.Versions(*args, **kwargs)
            self.assertEqual(fields(versions), expected, (args, kwargs))
            self.assertIs(type(versions.tooOldHeadsetConnected), bool)
            for name in FIELDS[:10]:
                self.assertIn(type(getattr(versions, name)), (int, type(2 ** 62)))

    def test_refused_constructor_arguments(self):
        cases = [
            ((2147483648,), {}),
            ((), {"minFirmware": -2147483649}),
            ((1.5,), {}),
            (("1",), {}),
            ((None,), {}),
            ((), {"tooOldHeadsetConnected": "yes"}),
            (tuple(range(12)), {}),
            ((), {"protocol": 3}),
        ]
        for args, kwargs in cases:
            with self.assertRaises(TypeError) as caught:
                ulum.Versions(*args, **kwargs)
            self.assertIn("__init__(): incompatible constructor arguments", str(caught.exception))

    def test_attributes_read_back_what_was_written(self):
        for index, name in enumerate(FIELDS):
            versions = ulum.Versions()
            value = True if name == "tooOldHeadsetConnected" else 100 + index
            setattr(versions, name, value)
            self.assertEqual(fields(versions), with_changes(**{name: value}), name)

    def test_refused_assignment_leaves_the_record(self):
        cases = [("clientMajor", 2147483648), ("clientMinor", 2.0), ("firmware", None), ("runtimeMajor", "7"),
                 ("tooOldHeadsetConnected", "yes")]
        for name, value in cases:
            versions = ulum.Versions(5, 5, 5, 5, 5, 5, 5, 5, 5, 5, True)
            before = fields(versions)
            with self.assertRaises(TypeError):
                setattr(versions, name, value)
            self.assertEqual(fields(versions), before, name)

    def test_no_other_attributes(self):
        versions = ulum.Versions()
        with self.assertRaises(AttributeError):
            versions.protocol = 3
        self.assertFalse(hasattr(versions, "__dict__"))

    def test_text_forms(self):
        cases = [
            (ulum.Versions(), DEFAULT_TEXT),
            # Every field distinct, so a field in the wrong place shows; firmware (8) is never written.
            (ulum.Versions(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, True),
             "<Versions: client: 1.2.3, runtime: 5.6.7, protocol: 4, min_firmware: 10, max_firmware: 9, "
             "too_old_headset: 1>"),
            (ulum.Versions(firmware=12345), DEFAULT_TEXT),
            (ulum.Versions(clientProtocol=0, runtimeBuild=-2147483648, clientMajor=2147483647),
             "<Versions: client: 2147483647.-1.-1, runtime: -1.-1.-2147483648, protocol: 0, min_firmware: -1, "
             "max_firmware: -1, too_old_headset: 0>"),
        ]
        for versions, text in cases:
            self.assertEqual(repr(versions), text)
            self.assertIs(type(versions.__repr__()), TEXT)

    def test_text_follows_changes(self):
        versions = ulum.Versions()
        versions.clientProtocol = 17
        self.assertIn(", protocol: 17, ", repr(versions))
        versions.tooOldHeadsetConnected = True
        self.assertTrue(repr(versions).endswith(", too_old_headset: 1>"))

    def test_no_comparison_of_its_own(self):
        a, b = ulum.Versions(), ulum.Versions()
        self.assertFalse(a == b)
        self.assertTrue(a == a)
        self.assertEqual(len(set([a, b])), 2)


class HeadsetHardwareInfoTest(unittest.TestCase):
    DOCS = {
        "serialNumber": "Serial number, as a null-terminated UTF8 string",
        "manufacturer": "Manufacturer info, as a null-terminated UTF8 string",
        "modelName": "Model name, as a null-terminated UTF8 string",
    }

    def test_class_texts(self):
        self.assertTrue(ulum.HeadsetHardwareInfo.__doc__.startswith(
            "Struct Contains hardware information for the headset\n\n"))
        for name, doc in self.DOCS.items():
            self.assertEqual(getattr(ulum.HeadsetHardwareInfo, name).__doc__, doc)
        self.assertTrue(repr(ulum.HeadsetHardwareInfo()).startswith("<ulum.HeadsetHardwareInfo object at "))

    def test_new_object_holds_empty_texts(self):
        info = ulum.HeadsetHardwareInfo()
        for name in TEXT_FIELDS:
            self.assertEqual(getattr(info, name), u"")
            self.assertIs(type(getattr(info, name)), TEXT)

    def test_constructor_takes_no_arguments(self):
        for args, kwargs in (((u"SN1",), {}), ((), {"serialNumber": u"SN1"})):
            with self.assertRaises(TypeError):
                ulum.HeadsetHardwareInfo(*args, **kwargs)

    def test_assigned_texts_read_back(self):
        long_text = u"\u00e9" * 300  # 600 bytes in UTF-8: the record's 256-byte bound does not apply
        cases = [
            (u"SN-0042", u"SN-0042"),
            (u"Caf\u00e9 \u6f22\u5b57 \U0001f600", u"Caf\u00e9 \u6f22\u5b57 \U0001f600"),
            (long_text, long_text),
            (u"a\x00b", u"a\x00b"),
            (b"plain bytes", u"plain bytes"),
            (b"\xc3\xa9", u"\u00e9"),
            (u"", u""),
        ]
        for name in TEXT_FIELDS:
            for value, expected in cases:
                info = ulum.HeadsetHardwareInfo()
                setattr(info, name, value)
                self.assertEqual(getattr(info, name), expected, (name, value))
                others = [getattr(info, other) for other in TEXT_FIELDS if other != name]
                self.assertEqual(others, [u"", u""])

    def test_bytes_that_are_not_utf8_fail_only_when_read(self):
        info = ulum.HeadsetHardwareInfo()
        info.serialNumber = b"\xff"
        for _ in range(2):
            with self.assertRaises(UnicodeDecodeError):
                info.serialNumber
        info.serialNumber = u"ok"
        self.assertEqual(info.serialNumber, u"ok")

    def test_refused_values_leave_the_text(self):
        values = [None, 5, 1.5, bytearray(b"x"), [u"x"], ulum.Versions()]
        if not PY2:
            values.append(u"\ud800")  # a lone surrogate has no UTF-8 encoding
        for name in TEXT_FIELDS:
            for value in values:
                info = ulum.HeadsetHardwareInfo()
                setattr(info, name, u"kept")
                with self.assertRaises(TypeError) as caught:
                    setattr(info, name, value)
                self.assertIn("incompatible function arguments", str(caught.exception))
                self.assertEqual(getattr(info, name), u"kept", (name, value))

    def test_no_other_attributes(self):
        info = ulum.HeadsetHardwareInfo()
        with self.assertRaises(AttributeError):
            info.firmware = u"1"
        self.assertFalse(hasattr(info, "__dict__"))


if __name__ == "__main__":
    unittest.main()
