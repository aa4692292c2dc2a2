"""zirk_show_config against configuration folders of known content: it prints the value the library reads,
marks each value the library cannot use with what follows from it, and says why a file was not read.

The program named by ZIRK_SHOW_CONFIG runs with PROGRAMDATA set to a temporary folder per case.
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

PROGRAM = os.environ.get("ZIRK_SHOW_CONFIG")
KEY_COLUMN = 40


def run(folder):
    environment = dict(os.environ, PROGRAMDATA=folder)
    # The program's own log lines share its standard output; the table's lines are told by their indent.
    result = subprocess.run([PROGRAM], env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    # Decoded by hand: bytes of the file shown unescaped need not be UTF-8.
    return result.returncode, result.stdout.decode("utf-8", "replace")


def setting_lines(output):
    """{key: what follows the key column} for the table's lines."""
    table = {}
    for line in output.splitlines():
        match = re.match(r"^  ([A-Z_]+) +(.*)$", line)
        if match and len(match.group(1)) <= KEY_COLUMN:
            table[match.group(1)] = match.group(2)
    return table


def file_line(output):
    lines = [line for line in output.splitlines() if line.startswith("file:")]
    return lines[0] if lines else "(no file line)"


@unittest.skipUnless(PROGRAM, "ZIRK_SHOW_CONFIG names no program")
class ShowConfig(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="show-config-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        os.mkdir(os.path.join(self.folder, "ZIRK"))
        self.path = os.path.join(self.folder, "ZIRK", "ZirkVR.config")

    def show(self, text):
        with open(self.path, "wb") as f:
            f.write(text.encode("utf-8"))
        code, output = run(self.folder)
        self.assertEqual(code, 0, output)
        return output

    def test_values_as_the_library_reads_them(self):
        # (line in the file, key, what the table shows for it)
        cases = [
            ("LOG_WRITE_TO_STDOUT=t", "LOG_WRITE_TO_STDOUT", "TRUE"),
            ("COMPOSITOR_CLIENT_SYNC_SUBMIT=false", "COMPOSITOR_CLIENT_SYNC_SUBMIT", "FALSE"),
            ("COMPOSITOR_CLIENT_PORT=+18307", "COMPOSITOR_CLIENT_PORT", "18307"),
            ("POSITION_TRACKING_CAMERA_FLOOR_OFFSET=2.50", "POSITION_TRACKING_CAMERA_FLOOR_OFFSET", "2.5"),
            ("POSITION_TRACKING_CAMERA_DEPTH_OFFSET=1e-1", "POSITION_TRACKING_CAMERA_DEPTH_OFFSET", "0.1"),
            ("RUNTIME_SERVICE_NAME=MyRuntime", "RUNTIME_SERVICE_NAME", "MyRuntime"),
            # Text from the file is shown with its invisible bytes and backslashes escaped.
            ("LOG_SEND_HOST=local\x7fhost\\", "LOG_SEND_HOST", "local\\x7Fhost\\\\"),
            ("TRACE_DLL_PATH=/opt/tr\u00e4ce.so", "TRACE_DLL_PATH", "/opt/tr\\xC3\\xA4ce.so"),
        ]
        table = setting_lines(self.show("".join(line + "\n" for line, _, _ in cases)))
        for line, key, shown in cases:
            self.assertEqual(table.get(key), shown, line)
        # A key the file does not give shows its default, and says so.
        self.assertEqual(table.get("RUNTIME_IPC_PORT"), "5394  (default)")
        self.assertIn("file:          read", self.show(""))

    def test_values_the_library_cannot_use_are_marked_with_their_consequence(self):
        # (line in the file, key, the mark's pattern)
        cases = [
            ("AUTOSTART_SERVICE=yes", "AUTOSTART_SERVICE",
             r'"yes" is not TRUE or FALSE: zirk_createHeadset fails with 9000 \(UnknownError\)$'),
            ("POSITION_TRACKING_CAMERA_FLOOR_OFFSET=high", "POSITION_TRACKING_CAMERA_FLOOR_OFFSET",
             r'"high" is not a finite number: every read of a tracked pose fails with 9000 \(UnknownError\): '
             r'zirk_Headset_getLatestPose'),
            ("RUNTIME_IPC_PORT=abc", "RUNTIME_IPC_PORT",
             r'"abc" is not a whole number: .*reads answer 7 \(Connect_NotConnected\)'),
            ("COMPOSITOR_CLIENT_PORT=70000", "COMPOSITOR_CLIENT_PORT",
             r"70000 is not a port from 1 to 65535: the compositor client never connects"),
            ("LOG_SEND_PORT=0", "LOG_SEND_PORT", r"0 is not a port from 1 to 65535: no log line is sent"),
            ("LOG_WRITE_TO_STDOUT=yes", "LOG_WRITE_TO_STDOUT", r'"yes" is not TRUE or FALSE: its default holds'),
            ("COMPOSITOR_CLIENT_DETAILED_LOGGING=1", "COMPOSITOR_CLIENT_DETAILED_LOGGING",
             r'"1" is not TRUE or FALSE: zirk_Headset_createCompositor fails with 9000'),
            ("ALLOW_TRACE_LOGGING=on", "ALLOW_TRACE_LOGGING", r'"on" is not TRUE or FALSE: every call with a trace'),
            ("SYNC_SIGNAL_IS_PULSE=TRUE\x01", "SYNC_SIGNAL_IS_PULSE", r'"TRUE\\x01" is not TRUE or FALSE'),
            ("POSITION_TRACKING_CAMERA_HORIZ_OFFSET=0.5\\", "POSITION_TRACKING_CAMERA_HORIZ_OFFSET",
             r'"0.5\\\\" is not a finite number'),
        ]
        table = setting_lines(self.show("".join(line + "\n" for line, _, _ in cases)))
        for line, key, mark in cases:
            self.assertRegex(table.get(key, "(no line)"), "^" + mark, line)

    def test_an_offset_that_is_no_finite_number_is_marked_like_one_that_is_no_number(self):
        keys = ["POSITION_TRACKING_CAMERA_FLOOR_OFFSET", "POSITION_TRACKING_CAMERA_HORIZ_OFFSET",
                "POSITION_TRACKING_CAMERA_DEPTH_OFFSET"]
        for value in ["nan", "inf", "-inf", "NaN", "infinity"]:
            table = setting_lines(self.show("".join("%s=%s\n" % (key, value) for key in keys)))
            for key in keys:
                self.assertRegex(table.get(key, "(no line)"),
                                 r'^"%s" is not a finite number: every read of a tracked pose fails with 9000 '
                                 r'\(UnknownError\): zirk_Headset_getLatestPose' % re.escape(value), key)

    def test_a_key_the_library_does_not_know_is_named(self):
        # (first line of the file, the key as shown): bytes that are not printable ASCII are escaped, so that a
        # key that only looks known shows why it is not.
        cases = [
            ("RUNTIME_IPC_PORT = 15394", "RUNTIME_IPC_PORT "),
            ("\ufeffRUNTIME_IPC_PORT=15394", "\\xEF\\xBB\\xBFRUNTIME_IPC_PORT"),  # a byte-order mark
            ("RUNTIME_IPC_PORT\t=15394", "RUNTIME_IPC_PORT\\x09"),
            ("RUNTIME\x1b_IPC_PORT=15394", "RUNTIME\\x1B_IPC_PORT"),
            ("RUNTIME_IPC_PORT\\x09=15394", "RUNTIME_IPC_PORT\\\\x09"),  # a backslash is no escape
        ]
        for line, shown in cases:
            output = self.show(line + "\n")
            self.assertIn('  "%s" in the file is no key of the library or the runtime: ignored' % shown, output)
            self.assertEqual(setting_lines(output).get("RUNTIME_IPC_PORT"), "5394  (default)", line)

    def test_a_file_not_read_says_why_and_every_value_is_a_default(self):
        def folder_in_its_place():
            os.mkdir(self.path)

        def too_large():
            with open(self.path, "w") as f:
                f.write("#" * (1024 * 1024) + "\nRUNTIME_IPC_PORT=1\n")

        def no_configuration_folder():
            os.rmdir(os.path.dirname(self.path))

        # (what is in the file's place, the reason's pattern)
        cases = [
            (lambda: None, r"File not found\."),
            (folder_in_its_place, r"; it is a folder"),
            (too_large, r"File is larger than 1048576 bytes"),
            (no_configuration_folder, r"The system cannot find the path specified"),
        ]
        if os.geteuid() != 0:  # the superuser reads every file
            def unreadable():
                with open(self.path, "w") as f:
                    f.write("RUNTIME_IPC_PORT=1\n")
                os.chmod(self.path, 0)

            cases.append((unreadable, r"Access is denied"))
        for make, reason in cases:
            if os.path.isdir(self.path):
                os.rmdir(self.path)
            elif os.path.exists(self.path):
                os.remove(self.path)
            if not os.path.isdir(os.path.dirname(self.path)):
                os.mkdir(os.path.dirname(self.path))
            make()
            code, output = run(self.folder)
            self.assertEqual(code, 0, output)
            line = file_line(output)
            self.assertRegex(line, r"^file: +not read \(.*" + reason + r".*\): every key has its default$")
            table = setting_lines(output)
            self.assertEqual(table.get("RUNTIME_IPC_PORT"), "5394  (default)", reason)
            self.assertTrue(all(value.endswith("(default)") for value in table.values()), output)


if __name__ == "__main__":
    unittest.main()
