"""Reads a headset through the Python module ulum for a few seconds.

Creates a headset with gaze, orientation and position, waits until its data flows, prints the software
versions and the hardware information, then a few lines per second of both eyes' gaze vectors, which
eyes are closed, and the head's position and heading, and destroys the headset.

    python3 examples/gaze_demo.py [seconds]

The module must be importable (scripts/run-main.sh puts the build's module on PYTHONPATH and points the
library's configuration at a simulated runtime service).
"""
from __future__ import print_function

import math
import sys
import time

import ulum

OK = ulum.ErrorCode.None_
LINES_PER_SECOND = 4


def fail(what, code):
    print("%s failed: %s (%d)" % (what, code, int(code)), file=sys.stderr)
    return 1


def heading_degrees(q):
    """The head's turn about the vertical axis, in degrees, from its orientation quaternion."""
    return math.degrees(math.atan2(2.0 * (q.w * q.y + q.x * q.z), 1.0 - 2.0 * (q.x * q.x + q.y * q.y)))


def vec(v):
    return "(%+.2f %+.2f %+.2f)" % (v.x, v.y, v.z)


def wait_for_data(headset, left, right, pose, seconds):
    """True once a gaze read and a pose read both succeed; the headset maps the service's streams shortly
    after it is created."""
    deadline = time.time() + seconds
    while True:
        gaze_code = ulum.Headset_getGazeVectors(headset, left, right)
        pose_code = ulum.Headset_getLatestPose(headset, pose)
        if gaze_code == OK and pose_code == OK:
            return True
        if time.time() > deadline:
            print("no data after %d s: gaze %s, pose %s" % (seconds, gaze_code, pose_code), file=sys.stderr)
            return False
        time.sleep(0.05)


def show_headset(headset):
    versions = ulum.Versions()
    code = ulum.Headset_getSoftwareVersions(headset, versions)
    if code == OK:
        print("runtime %d.%d.%d, client %d.%d.%d, protocol %d, firmware %d" % (
            versions.runtimeMajor, versions.runtimeMinor, versions.runtimeBuild,
            versions.clientMajor, versions.clientMinor, versions.clientBuild, versions.clientProtocol,
            versions.firmware))
    else:
        print("software versions: %s" % code)
    info = ulum.HeadsetHardwareInfo()
    code = ulum.Headset_getHardwareInfo(headset, info)
    if code == OK:
        print("headset: %s %s, serial number %s" % (info.manufacturer, info.modelName, info.serialNumber))
    else:
        print("hardware information: %s" % code)


def show_data(headset, seconds):
    left, right = ulum.GazeVector(), ulum.GazeVector()
    closed = ulum.Eye(0)
    pose = ulum.Pose()
    print()
    print("%6s  %-20s  %-20s  %-8s  %-20s  %s" % ("time", "left gaze", "right gaze", "closed", "head position (m)",
                                                  "heading"))
    start = time.time()
    for line in range(int(seconds * LINES_PER_SECOND)):
        # One line every quarter second, measured from the start so that the lines do not drift.
        time.sleep(max(0.0, start + float(line) / LINES_PER_SECOND - time.time()))
        codes = [ulum.Headset_getGazeVectors(headset, left, right),
                 ulum.Headset_checkEyesClosed(headset, closed),
                 ulum.Headset_getLatestPose(headset, pose)]
        failed = [code for code in codes if code != OK]
        if failed:
            print("%5.2fs  read failed: %s" % (time.time() - start, ", ".join(str(code) for code in failed)))
            continue
        print("%5.2fs  %-20s  %-20s  %-8s  %-20s  %+6.1f deg" % (
            time.time() - start, vec(left.vector), vec(right.vector), str(closed).replace("Eye.", ""),
            vec(pose.position), heading_degrees(pose.orientation)))


def main(argv):
    seconds = float(argv[1]) if len(argv) > 1 else 3.0
    capabilities = ulum.ClientCapabilities.Gaze + ulum.ClientCapabilities.Orientation + \
        ulum.ClientCapabilities.Position
    headset = ulum.Zirk_Headset()
    code = ulum.createHeadset(capabilities, headset)
    if code != OK:
        return fail("createHeadset", code)
    try:
        show_headset(headset)
        if not wait_for_data(headset, ulum.GazeVector(), ulum.GazeVector(), ulum.Pose(), 10):
            return 1
        show_data(headset, seconds)
    finally:
        code = ulum.Headset_destroy(headset)
        print()
        print("headset destroyed: %s" % code)
    return 0 if code == OK else fail("Headset_destroy", code)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
