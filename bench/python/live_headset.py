"""The live headset that bench_binding measures on.

The fake runtime service runs as a child program: an in-process one would bring a second copy of the
client library's message definitions into the process beside the shared library's own. The process's
PROGRAMDATA then points at a configuration folder naming the service's port, a headset is made through
ulum for gaze, and LiveHeadset returns once that headset's gaze reads succeed.
"""
import os
import shutil
import subprocess
import tempfile
import time

import ulum


class LiveHeadset(object):
    def __init__(self, service_program):
        self.folder = tempfile.mkdtemp(prefix="bench-binding-")
        self.service = None
        self.headset = None
        try:
            self._start(service_program)
        except BaseException:
            self.close()
            raise

    def _start(self, service_program):
        service_folder = os.path.join(self.folder, "service")
        os.mkdir(service_folder)
        # To a file rather than a pipe: nobody reads a pipe while the benchmarks hold the interpreter.
        output_path = os.path.join(self.folder, "service.out")
        with open(output_path, "w") as output:
            self.service = subprocess.Popen([service_program], stdout=output,
                                            env=dict(os.environ, PROGRAMDATA=service_folder))
        port = self._port(output_path)

        os.mkdir(os.path.join(self.folder, "ZIRK"))
        with open(os.path.join(self.folder, "ZIRK", "ZirkVR.config"), "w") as config:
            # The headset's log lines would mix with the benchmark's report.
            config.write("RUNTIME_IPC_PORT=%d\nAUTOSTART_SERVICE=FALSE\nLOG_WRITE_TO_STDOUT=FALSE\n" % port)
        os.environ["PROGRAMDATA"] = self.folder

        headset = ulum.Zirk_Headset()
        code = ulum.createHeadset(ulum.ClientCapabilities.Gaze, headset)
        if int(code) != 0:
            raise RuntimeError("createHeadset gave %r" % code)
        self.headset = headset

        # A first exchange can miss its deadline on a loaded machine; the heartbeat's forced sync then
        # registers the gaze stream a few seconds later.
        left, right = ulum.GazeVector(), ulum.GazeVector()
        limit = time.time() + 60
        while True:
            code = ulum.Headset_getGazeVectors(headset, left, right)
            if int(code) == 0:
                return
            if time.time() > limit:
                raise RuntimeError("the headset's gaze reads never succeeded (last: %r)" % code)
            time.sleep(0.01)

    def _port(self, output_path):
        limit = time.time() + 30
        while True:
            with open(output_path) as output:
                line = output.readline()
            words = line.split()
            if line.endswith("\n") and len(words) == 2 and words[0] == "port":
                return int(words[1])
            if self.service.poll() is not None:
                raise RuntimeError("the fake runtime service ended with exit code %d" % self.service.returncode)
            if time.time() > limit:
                raise RuntimeError("the fake runtime service never named its port")
            time.sleep(0.01)

    def close(self):
        """Destroys the headset, then stops the service and removes the folder."""
        if self.headset is not None:
            ulum.Headset_destroy(self.headset)
            self.headset = None
        if self.service is not None:
            if self.service.poll() is None:
                self.service.terminate()
            self.service.wait()
            self.service = None
        shutil.rmtree(self.folder, ignore_errors=True)
