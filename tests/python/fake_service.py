"""The fake runtime service program, started for a Python client, with a configuration folder that names
its port.

    service = FakeService(program, log_to_stdout=True, extra_config="COMPOSITOR_CLIENT_PORT=...\n")
    ... a client run with PROGRAMDATA=service.folder talks to it ...
    returncode, output = service.run_client(code)   # or: a child interpreter running `code` as that client
    returncode, output = service.run_client(code, {"NAME": "value"})   # with more in its environment
    service.close()

The service picks a free port and names it on its first line; its output goes to a file in the folder, so
that it never blocks on a pipe that nobody reads (a program that holds the interpreter for long, such as a
benchmark, reads nothing). Runs on Python 2.7 too.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time


# The checks a client script run by FakeService.run_client starts with: fail() ends it with a FAILED line,
# expect() checks a result's code, poll() repeats a call until it gives the wanted code (a failure net of
# 60 s: on a loaded machine a connection may drop for a while and the library makes it again by itself).
# The script's own lines reach the output whole: the library's console log shares it from other threads,
# and an unbuffered print() (PYTHONUNBUFFERED) writes a line's text and its end apart.
CHILD_CHECKS = r'''
from __future__ import print_function
import os, sys, time
import ulum

class WholeLines(object):
    def __init__(self, fd):
        self.fd, self.pending = fd, u""

    def write(self, text):
        self.pending += text.decode("utf-8") if isinstance(text, bytes) else text
        while u"\n" in self.pending:
            line, self.pending = self.pending.split(u"\n", 1)
            self.put(line + u"\n")

    def flush(self):
        if self.pending:
            self.put(self.pending)
            self.pending = u""

    def put(self, text):
        data = text.encode("utf-8")
        while data:
            data = data[os.write(self.fd, data):]

sys.stdout = WholeLines(1)

def fail(message):
    print("FAILED: " + message)
    sys.stdout.flush()
    sys.exit(1)

def expect(what, result, code=0):
    if not isinstance(result, ulum.ErrorCode) or int(result) != code:
        fail("%s gave %r, not %d" % (what, result, code))

def poll(what, call, wanted=0):
    limit = time.time() + 60
    while True:
        result = call()
        if int(result) == wanted or time.time() > limit:
            return expect(what, result, wanted)
        time.sleep(0.02)
'''


# How long a double may take to end after SIGTERM (it closes its shared objects on the way out) before it
# gets SIGKILL; only a hung double reaches it.
STOP_SECONDS = 20


def stop(process):
    """Ends a double's process, SIGTERM first and SIGKILL when it has not ended within STOP_SECONDS, and waits
    for it."""
    if process.poll() is None:
        process.terminate()
        deadline = time.time() + STOP_SECONDS
        while process.poll() is None and time.time() < deadline:
            time.sleep(0.01)
        if process.poll() is None:
            process.kill()
    process.wait()


def read_port(process, output_path, what):
    """The port a doubles' program names on the first line of its output file; raises when the program ends
    first or names none within 30 s."""
    limit = time.time() + 30
    while True:
        with open(output_path) as output:
            line = output.readline()
        words = line.split()
        if line.endswith("\n") and len(words) == 2 and words[0] == "port":
            return int(words[1])
        if process.poll() is not None:
            raise RuntimeError("%s ended with exit code %d" % (what, process.returncode))
        if time.time() > limit:
            raise RuntimeError("%s never named its port" % what)
        time.sleep(0.01)


class FakeService(object):
    def __init__(self, program, log_to_stdout, extra_config=""):
        self.folder = tempfile.mkdtemp(prefix="ulum-service-")
        self.service = None
        try:
            self._start(program, log_to_stdout, extra_config)
        except BaseException:
            self.close()
            raise

    def _start(self, program, log_to_stdout, extra_config):
        # The service's own configuration stays apart from the one its clients read.
        service_folder = os.path.join(self.folder, "service")
        os.mkdir(service_folder)
        output_path = os.path.join(self.folder, "service.out")
        with open(output_path, "w") as output:
            self.service = subprocess.Popen([program], stdout=output, env=dict(os.environ, PROGRAMDATA=service_folder))
        port = read_port(self.service, output_path, "the fake runtime service")
        os.mkdir(os.path.join(self.folder, "ZIRK"))
        with open(os.path.join(self.folder, "ZIRK", "ZirkVR.config"), "w") as config:
            config.write("RUNTIME_IPC_PORT=%d\nAUTOSTART_SERVICE=FALSE\nLOG_WRITE_TO_STDOUT=%s\n"
                         % (port, "TRUE" if log_to_stdout else "FALSE"))
            config.write(extra_config)

    def run_client(self, code, environment=None):
        """Runs `code` in a child of this interpreter whose PROGRAMDATA is the folder, with `environment`'s
        variables added to its own; returns its exit code and its standard output and error together, as
        text."""
        env = dict(os.environ, PROGRAMDATA=self.folder)
        env.update(environment or {})
        child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 env=env)
        output = child.communicate()[0].decode("utf-8", "replace")
        return child.returncode, output

    def close(self):
        """Stops the service and removes the folder."""
        if self.service is not None:
            stop(self.service)
            self.service = None
        shutil.rmtree(self.folder, ignore_errors=True)
