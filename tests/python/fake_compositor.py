"""The fake compositor program, started for a Python client on a free port that it names on its first line.

    compositor = FakeCompositor(program, width=640, height=480)
    ... a client whose configuration holds compositor.config_line() talks to it ...
    compositor.close()

Its output goes to a file in a folder of its own, so that it never blocks on a pipe that nobody reads. With
report=True the program adds a line to that file (compositor.output_path) for each frame it receives, after
its port line (the format is in tests/doubles/FrameReporter.h). Runs on Python 2.7 too.
"""
import os
import shutil
import subprocess
import tempfile

from fake_service import read_port, stop


class FakeCompositor(object):
    def __init__(self, program, width, height, rate=None, report=False, client_timeout=None):
        self.folder = tempfile.mkdtemp(prefix="ulum-compositor-")
        self.process = None
        try:
            arguments = [program, "--width", str(width), "--height", str(height)]
            if rate is not None:
                arguments += ["--rate", str(rate)]
            if client_timeout is not None:
                arguments += ["--client-timeout", str(client_timeout)]
            if report:
                arguments.append("--report")
            self.output_path = os.path.join(self.folder, "compositor.out")
            with open(self.output_path, "w") as output:
                # Its own configuration folder: the program reads no client configuration.
                self.process = subprocess.Popen(arguments, stdout=output, env=dict(os.environ, PROGRAMDATA=self.folder))
            self.port = read_port(self.process, self.output_path, "the fake compositor")
        except BaseException:
            self.close()
            raise

    def config_line(self):
        """The configuration line that points a client at this compositor."""
        return "COMPOSITOR_CLIENT_PORT=%d\n" % self.port

    def close(self):
        """Stops the program and removes the folder."""
        if self.process is not None:
            stop(self.process)
            self.process = None
        shutil.rmtree(self.folder, ignore_errors=True)
