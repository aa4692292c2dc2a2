"""The live headset that bench_binding measures on.

The fake runtime service runs as a child program (tests/python/fake_service.py): an in-process one would
bring a second copy of the client library's message definitions into the process beside the shared
library's own. The process's PROGRAMDATA then points at the configuration folder naming the service's port,
a headset is made through ulum for gaze, and LiveHeadset returns once that headset's gaze reads succeed.
"""
import os
import time

import ulum
from fake_service import FakeService


class LiveHeadset(object):
    def __init__(self, service_program):
        # The headset's log lines would mix with the benchmark's report.
        self.service = FakeService(service_program, log_to_stdout=False)
        self.headset = None
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        os.environ["PROGRAMDATA"] = self.service.folder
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

    def close(self):
        """Destroys the headset, then stops the service and removes the folder."""
        if self.headset is not None:
            ulum.Headset_destroy(self.headset)
            self.headset = None
        if self.service is not None:
            self.service.close()
            self.service = None
