"""The doubles' programs on a port that is taken: each says so at once and ends with a failure, and a stop
signal ends each cleanly whenever it comes, also while the program waits for a port that a socket holds
without listening (as a client's connection attempt does for a moment).

The programs are named by ZIRK_FAKE_RUNTIME_SERVICE and ZIRK_FAKE_COMPOSITOR.
"""
import os
import select
import signal
import socket
import subprocess
import time
import unittest

PROGRAMS = [
    ("zirk_fake_runtime_service", os.environ.get("ZIRK_FAKE_RUNTIME_SERVICE")),
    ("zirk_fake_compositor", os.environ.get("ZIRK_FAKE_COMPOSITOR")),
]
# Only a program that hangs takes this long; how fast a program ends is not what is tested.
HANG_GUARD = 20
PORT_LINE = r"(?m)^port \d+$"


def held_port(listen):
    """A socket on a port of 127.0.0.1 that a fake cannot bind: listening, or only bound."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("127.0.0.1", 0))
    if listen:
        holder.listen(1)
    return holder, holder.getsockname()[1]


class Program(object):
    def __init__(self, path, arguments):
        self.process = subprocess.Popen([path] + arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pending = {self.process.stdout: b"", self.process.stderr: b""}

    def line(self, stream):
        """The next line the program writes to `stream`, or None when the stream ends first."""
        deadline = time.monotonic() + HANG_GUARD
        while b"\n" not in self.pending[stream]:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([stream], [], [], left)[0]:
                raise AssertionError("no whole line within %d s; so far: %r" % (HANG_GUARD, self.pending[stream]))
            data = os.read(stream.fileno(), 4096)
            if not data:
                return None
            self.pending[stream] += data
        line, _, self.pending[stream] = self.pending[stream].partition(b"\n")
        return line.decode("utf-8", "replace")

    def end(self):
        """(exit code, the rest of standard output, the rest of standard error), within the hang guard."""
        try:
            out, err = self.process.communicate(timeout=HANG_GUARD)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()
            raise AssertionError("the program did not end within %d s" % HANG_GUARD)
        return (self.process.returncode, (self.pending[self.process.stdout] + out).decode("utf-8", "replace"),
                (self.pending[self.process.stderr] + err).decode("utf-8", "replace"))

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()


@unittest.skipUnless(all(path for _, path in PROGRAMS), "the fakes' programs are not named")
class FakePrograms(unittest.TestCase):
    def start(self, path, arguments):
        program = Program(path, arguments)
        self.addCleanup(program.close)
        return program

    def test_a_port_another_program_listens_on_ends_it_with_a_failure_that_names_the_port(self):
        for name, path in PROGRAMS:
            with self.subTest(program=name):
                holder, port = held_port(listen=True)
                self.addCleanup(holder.close)
                code, out, err = self.start(path, ["--port", str(port)]).end()
                self.assertEqual(code, 1, err)
                # At once: a listener is no socket that lets go of the port in a moment, so the program does not
                # announce a wait for it, nor wait.
                self.assertEqual(err, "%s: port %d is already in use\n" % (name, port))
                self.assertNotRegex(out, PORT_LINE, "it never served")

    def test_a_stop_signal_ends_it_cleanly_while_it_waits_for_its_port_and_while_it_serves(self):
        for name, path in PROGRAMS:
            with self.subTest(program=name, at="waiting for a port held without listening"):
                holder, port = held_port(listen=False)
                self.addCleanup(holder.close)
                program = self.start(path, ["--port", str(port)])
                self.assertEqual(program.line(program.process.stderr),
                                 "%s: port %d is held by a socket that does not listen; trying again for 5 s"
                                 % (name, port))
                program.process.send_signal(signal.SIGTERM)
                code, out, err = program.end()
                self.assertEqual(code, 0, err)
                self.assertNotIn("already in use", err)
                self.assertNotRegex(out, PORT_LINE, "it never served")

            with self.subTest(program=name, at="serving"):
                program = self.start(path, [])
                self.assertRegex(program.line(program.process.stdout) or "(no line)", PORT_LINE)
                program.process.send_signal(signal.SIGTERM)
                code, _, err = program.end()
                self.assertEqual(code, 0, err)


if __name__ == "__main__":
    unittest.main()
