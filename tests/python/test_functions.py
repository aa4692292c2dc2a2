"""The module functions: argument refusals before the C interface is reached, results as new ErrorCode
objects, out-objects written in place, and whole calls against the fake runtime service in a child
interpreter whose configuration names the service's port."""
import os
import sys
import unittest

import ulum
from fake_service import CHILD_CHECKS, FakeService

PY2 = sys.version_info[0] == 2
INVALID = 103  # the C interface's answer for a handle that is not live, and for an invalid argument


def fresh_objects():
    """One new object of each kind a module function takes, with a never-filled handle of each kind."""
    return dict(h=ulum.Zirk_Headset(), r=ulum.Zirk_ResearchHeadset(), b=ulum.Bool(True), f=ulum.Float(2.5),
                m=ulum.Matrix44(), g=ulum.GazeVector(), v2=ulum.Vec2(), eye=ulum.Eye(2))


class RefusedArguments(unittest.TestCase):
    # (function, arguments, keyword arguments): each must raise TypeError before any C call.
    def cases(self, o):
        info = ulum.HeadsetHardwareInfo()
        return [
            ("logText", (1, b"x"), {}),  # an integer is no LogLevel
            ("logText", (None, b"x"), {}),
            ("logText", (ulum.LogLevel.Debug, 5), {}),
            # Text is str, bytes or None alone, the same in every build.
            ("logText", (ulum.LogLevel.Debug, bytearray(b"x")), {}),
            ("logText", (ulum.LogLevel.Debug, memoryview(b"x")), {}),
            ("logText", (ulum.LogLevel.Debug,), {"arg1": b"x"}),
            ("logText", (ulum.LogLevel.Debug, b"x", b"y"), {}),
            ("createHeadset", (ulum.ClientCapabilities.Gaze,), {"arg1": o["h"]}),
            ("createHeadset", (1, o["h"]), {}),
            ("createHeadset", (ulum.ClientCapabilities.Gaze, None), {}),
            ("createHeadset", (ulum.ClientCapabilities.Gaze, o["r"]), {}),
            ("Headset_destroy", (), {"arg0": o["h"]}),
            ("Headset_destroy", (None,), {}),
            ("Headset_destroy", (o["r"],), {}),
            ("Headset_isHardwareConnected", (o["h"], o["f"]), {}),
            ("Headset_isHardwareConnected", (o["h"], True), {}),
            ("Headset_getIOD", (o["h"], 1.0), {}),
            ("Headset_getIOD", (o["h"], o["b"]), {}),
            ("Headset_getGazeVectors", (o["h"], o["g"], None), {}),
            ("Headset_getGazeVectors2D", (o["h"], o["v2"], ulum.Vec3()), {}),
            ("Headset_getHardwareInfo", (o["h"],), {"arg1": info}),
            ("Headset_getProjectionMatricesLH", (o["h"], "1", 2.0, o["m"], o["m"]), {}),
            ("Headset_getProjectionMatricesRH", (o["h"], 1.0, 2.0, o["m"], None), {}),
            ("Headset_getEyeToHeadMatrices", (o["h"], o["m"], ulum.ProjectionParams()), {}),
            ("Headset_checkEyesClosed", (o["h"], 0), {}),
            ("Headset_checkEyesTracked", (o["h"], None), {}),
            ("Headset_startEyeTrackingCalibration", (o["h"], "yes"), {}),
            ("Headset_startEyeTrackingCalibration", (o["h"], []), {}),
            ("Headset_getResearchHeadset", (o["h"], 1, o["r"]), {}),
            ("Headset_getResearchHeadset", (o["h"], ulum.ResearchCapabilities.EyeImage, o["h"]), {}),
            ("ResearchHeadset_registerCapabilities", (o["r"], ulum.ClientCapabilities.Gaze), {}),
            ("ResearchHeadset_getImage", (o["r"], ulum.ImageType.StereoEye, None), {}),
            ("ResearchHeadset_getGaze", (o["h"], ulum.ResearchGaze()), {}),
        ]

    def test_refusals_raise_type_error_and_change_nothing(self):
        o = fresh_objects()
        for name, args, kwargs in self.cases(o):
            with self.assertRaises(TypeError, msg="%s%r %r" % (name, args, kwargs)) as caught:
                getattr(ulum, name)(*args, **kwargs)
            self.assertIn(name + "(): incompatible function arguments", str(caught.exception))
        self.assertEqual(o["b"].val, True)
        self.assertEqual(o["f"].val, 2.5)
        self.assertEqual(int(o["eye"]), 2)
        self.assertEqual(o["g"].id, 0)

    def test_a_refused_hardware_info_call_keeps_the_texts(self):
        # A call that reached the C interface would empty them (the handle is not live).
        info = ulum.HeadsetHardwareInfo()
        info.serialNumber = "kept"
        with self.assertRaises(TypeError):
            ulum.Headset_getHardwareInfo(ulum.Zirk_Headset(), arg1=info)
        with self.assertRaises(TypeError):
            ulum.Headset_getHardwareInfo(None, info)
        self.assertEqual(info.serialNumber, "kept")


class CallsWithoutAService(unittest.TestCase):
    def test_every_headset_function_answers_a_never_filled_handle(self):
        o = fresh_objects()
        h, r = o["h"], o["r"]
        calls = [
            ("Headset_destroy", (h,)),
            ("Headset_isHardwareConnected", (h, o["b"])),
            ("Headset_isHardwareReady", (h, o["b"])),
            ("Headset_checkSoftwareVersions", (h,)),
            ("Headset_getSoftwareVersions", (h, ulum.Versions())),
            ("Headset_waitForNextEyeFrame", (h,)),
            ("Headset_getGazeVectors", (h, o["g"], ulum.GazeVector())),
            ("Headset_getGazeVectors2D", (h, o["v2"], ulum.Vec2())),
            ("Headset_getGazeConvergence", (h, ulum.GazeConvergenceData())),
            ("Headset_checkEyesClosed", (h, o["eye"])),
            ("Headset_checkEyesTracked", (h, o["eye"])),
            ("Headset_isEyeTrackingEnabled", (h, o["b"])),
            ("Headset_isEyeTrackingCalibrated", (h, o["b"])),
            ("Headset_isEyeTrackingCalibrating", (h, o["b"])),
            ("Headset_isEyeTrackingReady", (h, o["b"])),
            ("Headset_isMotionReady", (h, o["b"])),
            ("Headset_tareOrientationSensor", (h,)),
            ("Headset_isPositionReady", (h, o["b"])),
            ("Headset_tarePositionSensors", (h,)),
            ("Headset_getLatestPose", (h, ulum.Pose())),
            ("Headset_getProjectionMatricesLH", (h, 1, 100, o["m"], ulum.Matrix44())),  # integer planes
            ("Headset_getProjectionMatricesRH", (h, 0.1, 100.0, o["m"], ulum.Matrix44())),
            ("Headset_getRawProjectionValues", (h, ulum.ProjectionParams(), ulum.ProjectionParams())),
            ("Headset_getEyeToHeadMatrices", (h, o["m"], ulum.Matrix44())),
            ("Headset_getIOD", (h, o["f"])),
            ("Headset_ensureEyeTrackingCalibration", (h,)),
            ("Headset_startEyeTrackingCalibration", (h, None)),
            ("Headset_startEyeTrackingCalibration", (h, ulum.Bool(True))),
            ("Headset_startEyeTrackingCalibration", (h, 1.0)),
            ("Headset_stopEyeTrackingCalibration", (h,)),
            ("Headset_getResearchHeadset", (h, ulum.ResearchCapabilities.EyeImage, r)),
            ("ResearchHeadset_registerCapabilities", (r, ulum.ResearchCapabilities.EyeImage)),
            ("ResearchHeadset_unregisterCapabilities", (r, ulum.ResearchCapabilities.EyeImage)),
            ("ResearchHeadset_getImage", (r, ulum.ImageType.StereoEye, ulum.BitmapImage())),
            ("ResearchHeadset_getGaze", (r, ulum.ResearchGaze())),
        ]
        for name, args in calls:
            result = getattr(ulum, name)(*args)
            self.assertIsInstance(result, ulum.ErrorCode, name)
            self.assertEqual(int(result), INVALID, name)
        # Nothing was written into the out-objects.
        self.assertEqual(o["b"].val, True)
        self.assertEqual(o["f"].val, 2.5)
        self.assertEqual(int(o["eye"]), 2)

    def test_the_result_is_a_new_object_every_time(self):
        first = ulum.logText(ulum.LogLevel.Debug, None)
        second = ulum.logText(ulum.LogLevel.Debug, None)
        self.assertEqual(first, ulum.ErrorCode.API_InvalidArgument)
        self.assertIsNot(first, second)
        self.assertIsNot(first, ulum.ErrorCode.API_InvalidArgument)

    def test_hardware_info_of_a_dead_handle_is_emptied(self):
        info = ulum.HeadsetHardwareInfo()
        info.serialNumber, info.manufacturer, info.modelName = "a", "b", "c"
        self.assertEqual(int(ulum.Headset_getHardwareInfo(ulum.Zirk_Headset(), info)), INVALID)
        self.assertEqual((info.serialNumber, info.manufacturer, info.modelName), ("", "", ""))

    def test_an_eye_member_is_never_written(self):
        for member in (ulum.Eye.Neither, ulum.Eye.Both):
            before = int(member)
            for name in ("Headset_checkEyesClosed", "Headset_checkEyesTracked"):
                self.assertEqual(getattr(ulum, name)(ulum.Zirk_Headset(), member), ulum.ErrorCode.API_InvalidArgument)
            self.assertEqual(int(member), before)

    def test_signature_lines_name_the_module_classes(self):
        self.assertTrue(ulum.Headset_isHardwareConnected.__doc__.startswith(
            "Headset_isHardwareConnected(arg0: ulum.Zirk_Headset, arg1: ulum.Bool) -> ulum.ErrorCode\n\n"
            "Writes out whether an HMD is know to be connected or not"))
        text = "unicode" if PY2 else "str"
        self.assertTrue(ulum.logText.__doc__.startswith(
            "logText(arg0: ulum.LogLevel, arg1: %s) -> ulum.ErrorCode\n\n" % text))


# Runs in a child interpreter whose PROGRAMDATA names the fake service; prints what the parent checks.
CHILD = CHILD_CHECKS + r'''
import gc, weakref

expect("logText(bytes)", ulum.logText(ulum.LogLevel.Error, b"child: bytes line"))
expect("logText(str)", ulum.logText(ulum.LogLevel.Error, u"child: text line \u00e9"))
expect("logText(zero)", ulum.logText(ulum.LogLevel.Error, b"child: cut here\x00child: never logged"))
expect("logText(None)", ulum.logText(ulum.LogLevel.Error, None), 103)

headset = ulum.Zirk_Headset()
caps = ulum.ClientCapabilities.Gaze + ulum.ClientCapabilities.Orientation + ulum.ClientCapabilities.Position
expect("createHeadset", ulum.createHeadset(caps, headset))

info = ulum.HeadsetHardwareInfo()
poll("Headset_getHardwareInfo", lambda: ulum.Headset_getHardwareInfo(headset, info))
print("hardware: %s|%s|%s" % (info.serialNumber, info.manufacturer, info.modelName))

versions = ulum.Versions()
poll("Headset_getSoftwareVersions", lambda: ulum.Headset_getSoftwareVersions(headset, versions))
print("runtime: %d.%d.%d" % (versions.runtimeMajor, versions.runtimeMinor, versions.runtimeBuild))

left, right = ulum.GazeVector(), ulum.GazeVector()
poll("Headset_getGazeVectors", lambda: ulum.Headset_getGazeVectors(headset, left, right))
if left.id == 0 or left.id != right.id:
    fail("gaze ids %d and %d" % (left.id, right.id))
v = left.vector
if abs(v.x * v.x + v.y * v.y + v.z * v.z - 1) > 1e-3:
    fail("the left gaze is not a unit vector")
same = ulum.Vec2(5, 5)
expect("Headset_getGazeVectors2D(same, same)", ulum.Headset_getGazeVectors2D(headset, same, same), 121)

connected = ulum.Bool(False)
poll("Headset_isHardwareConnected", lambda: ulum.Headset_isHardwareConnected(headset, connected))
print("connected: %r" % connected.val)

eye = ulum.Eye(0)
poll("Headset_checkEyesTracked", lambda: ulum.Headset_checkEyesTracked(headset, eye))
if int(ulum.Eye.Neither) != 0:
    fail("Eye.Neither changed")
expect("Headset_checkEyesTracked(member)", ulum.Headset_checkEyesTracked(headset, ulum.Eye.Neither), 103)
expect("Headset_checkEyesClosed(member)", ulum.Headset_checkEyesClosed(headset, ulum.Eye.Both), 103)

lh, rh = ulum.Matrix44(), ulum.Matrix44()
poll("Headset_getProjectionMatricesLH", lambda: ulum.Headset_getProjectionMatricesLH(headset, 1, 100, lh, rh))
if memoryview(lh).tobytes() == bytes(bytearray(64)):
    fail("the left projection matrix was not written")
# One object for both outputs is one record for the C interface, which refuses it, also where the call runs
# on copies of the records.
expect("Headset_getProjectionMatricesRH(same, same)", ulum.Headset_getProjectionMatricesRH(headset, 1, 100, lh, lh), 121)
params = ulum.ProjectionParams(5, 5, 5, 5)
expect("Headset_getRawProjectionValues(same, same)", ulum.Headset_getRawProjectionValues(headset, params, params), 121)
if (params.left, params.right) != (5, 5):
    fail("a refused call wrote its output")
iod = ulum.Float(-1)
poll("Headset_getIOD", lambda: ulum.Headset_getIOD(headset, iod))
if not 0.01 < iod.val < 0.2:
    fail("the IOD was not written: %r" % iod.val)

# A second successful createHeadset overwrites the handle; the first headset stays alive, as its research
# headset shows.
other = ulum.Zirk_Headset()
expect("createHeadset(other)", ulum.createHeadset(caps, other))
research = ulum.Zirk_ResearchHeadset()
expect("Headset_getResearchHeadset", ulum.Headset_getResearchHeadset(other, ulum.ResearchCapabilities.None_, research))
expect("createHeadset(again)", ulum.createHeadset(caps, other))
expect("registerCapabilities", ulum.ResearchHeadset_registerCapabilities(research, ulum.ResearchCapabilities.EyeImage))

# The image buffer first points into a module object; once the headset's image replaces it, that object
# is no longer kept alive for it.
image = ulum.BitmapImage()
holder = ulum.Vec3(1, 2, 3)
watch = weakref.ref(holder)
image.image = ulum.Buffer(holder, 12)
del holder
poll("ResearchHeadset_getImage", lambda: ulum.ResearchHeadset_getImage(research, ulum.ImageType.StereoEye, image))
gc.collect()
if watch() is not None:
    fail("the object the image buffer pointed into is still kept alive")
data = memoryview(image.image).tobytes()
if len(data) != image.image.length or data[:2] != b"BM":
    fail("the image is not BMP data: %r" % data[:2])

gaze = ulum.ResearchGaze()
poll("ResearchHeadset_getGaze", lambda: ulum.ResearchHeadset_getGaze(research, gaze))

expect("Headset_destroy(other)", ulum.Headset_destroy(other))
expect("Headset_destroy", ulum.Headset_destroy(headset))
expect("Headset_destroy(again)", ulum.Headset_destroy(headset), 103)
info.serialNumber = "x"
expect("getHardwareInfo after destroy", ulum.Headset_getHardwareInfo(headset, info), 103)
if info.serialNumber != "":
    fail("hardware info after a failed call is not empty")
print("child: done")
'''


@unittest.skipUnless(os.environ.get("ZIRK_FAKE_RUNTIME_SERVICE"), "no fake runtime service named")
class AgainstTheFakeService(unittest.TestCase):
    def setUp(self):
        service = FakeService(os.environ["ZIRK_FAKE_RUNTIME_SERVICE"], log_to_stdout=True)
        self.addCleanup(service.close)
        self.service = service

    def test_whole_calls(self):
        returncode, output = self.service.run_client(CHILD)
        self.assertEqual(returncode, 0, output)
        lines = output.splitlines()
        for line in ("hardware: ZF-0000-4711|Zirk Test Doubles|Fake Headset", "runtime: 1.18.42",
                     "connected: True", "child: done"):
            self.assertIn(line, lines, output)
        for text in ("child: bytes line", u"child: text line \u00e9", "child: cut here"):
            self.assertTrue(any(line.endswith(text) for line in lines), text + "\n" + output)
        self.assertNotIn("child: never logged", output)
        # A refused member says why in the log: its code alone reads as a bad handle.
        for name, member in (("Headset_checkEyesTracked", "Neither"), ("Headset_checkEyesClosed", "Both")):
            text = ("%s: outEye is ulum.Eye.%s, a member of Eye and so a constant that cannot receive the eyes; "
                    "pass an object of your own, such as ulum.Eye(0)" % (name, member))
            self.assertTrue(any(line.endswith(text) for line in lines), text + "\n" + output)


if __name__ == "__main__":
    unittest.main()
