"""A child made by fork of a program whose threads use the module makes a headset of its own and reads from
it as a new process would, writes log lines, and ends, whether it was made by os.fork or is a worker of a
multiprocessing pool (fork start method). A call with a headset it inherited answers API_InvalidArgument at
once, and its destroy answers None_ without waiting for threads that only the parent has.

Each case runs a child interpreter against a fake runtime service: its threads write log lines and read gaze
from a headset of their own while its main thread forks. Every forked child is waited for within a bound
and must exit 0; the parent's threads must still read afterwards."""
import unittest

from fake_service import CHILD_CHECKS, FakeService
import os

# The parent's threads, started by start_threads(); each counts what it did in `done`.
PARENT = CHILD_CHECKS + r'''
import threading

INVALID = int(ulum.ErrorCode.API_InvalidArgument)
stopping = threading.Event()
done = {"reads": 0, "lines": 0}
kept = ulum.Zirk_Headset()

def read_gaze():
    left, right = ulum.GazeVector(), ulum.GazeVector()
    while not stopping.is_set():
        if int(ulum.Headset_getGazeVectors(kept, left, right)) == 0:
            done["reads"] += 1
        time.sleep(0.001)

def write_lines():
    while not stopping.is_set():
        ulum.logText(ulum.LogLevel.Debug, "forked_children: a line from the parent's thread")
        done["lines"] += 1
        time.sleep(0.001)

def start_threads():
    made = ulum.Zirk_Headset()
    expect("createHeadset", ulum.createHeadset(ulum.ClientCapabilities.Gaze, made))
    expect("Headset_destroy", ulum.Headset_destroy(made))
    expect("createHeadset", ulum.createHeadset(ulum.ClientCapabilities.Gaze, kept))
    left, right = ulum.GazeVector(), ulum.GazeVector()
    poll("Headset_getGazeVectors", lambda: ulum.Headset_getGazeVectors(kept, left, right))
    threads = [threading.Thread(target=read_gaze), threading.Thread(target=write_lines)]
    for thread in threads:
        thread.daemon = True
        thread.start()
    return threads

def moves(key):
    before, limit = done[key], time.time() + 60
    while done[key] == before and time.time() < limit:
        time.sleep(0.01)
    if done[key] == before:
        fail("the parent's %s stopped after the children" % key)

def stop_threads(threads):
    moves("reads")
    moves("lines")
    stopping.set()
    for thread in threads:
        thread.join()
    expect("Headset_destroy", ulum.Headset_destroy(kept))

# What a child does with the headset it inherited (the first time) and one of its own: 0 when all went as it
# should, else the text of what did not.
inherited_checked = []

def own_headset():
    if not inherited_checked:
        inherited_checked.append(True)
        outcome = inherited_headset()
        if outcome != 0:
            return outcome
    ulum.logText(ulum.LogLevel.Debug, "forked_children: a line from a child")
    headset = ulum.Zirk_Headset()
    made = int(ulum.createHeadset(ulum.ClientCapabilities.Gaze, headset))
    if made != 0:
        return "createHeadset gave %d" % made
    left, right = ulum.GazeVector(), ulum.GazeVector()
    limit = time.time() + 60
    code = int(ulum.Headset_getGazeVectors(headset, left, right))
    while code != 0 and time.time() < limit:
        time.sleep(0.01)
        code = int(ulum.Headset_getGazeVectors(headset, left, right))
    destroyed = int(ulum.Headset_destroy(headset))
    if code != 0:
        return "its own headset reads %d" % code
    if destroyed != 0:
        return "destroying its own headset gave %d" % destroyed
    return 0

def inherited_headset():
    inherited = int(ulum.Headset_getGazeVectors(kept, ulum.GazeVector(), ulum.GazeVector()))
    if inherited != INVALID:
        return "the inherited headset reads %d" % inherited
    destroyed = int(ulum.Headset_destroy(kept))
    if destroyed != 0:
        return "destroying the inherited headset gave %d" % destroyed
    return 0
'''

OS_FORK = PARENT + r'''
import random
threads = start_threads()
for child in range(12):
    time.sleep(random.random() * 0.02)
    pid = os.fork()
    if pid == 0:
        try:
            outcome = own_headset()
        except BaseException as error:
            outcome = repr(error)
        if outcome != 0:
            print("FAILED: child %d: %s" % (child, outcome))
            sys.stdout.flush()
        os._exit(0 if outcome == 0 else 1)
    limit = time.time() + 90
    while True:
        ended, status = os.waitpid(pid, os.WNOHANG)
        if ended == pid:
            break
        if time.time() > limit:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            fail("child %d hung" % child)
        time.sleep(0.01)
    if status != 0:
        fail("child %d ended with status %d" % (child, status))
stop_threads(threads)
print("all children passed")
'''

POOL = PARENT + r'''
import multiprocessing

def worker(index):
    try:
        return own_headset()
    except BaseException as error:
        return repr(error)

threads = start_threads()
forking = multiprocessing.get_context("fork") if hasattr(multiprocessing, "get_context") else multiprocessing
pool = forking.Pool(3)
try:
    outcomes = pool.map_async(worker, range(9)).get(180)
finally:
    pool.terminate()
    pool.join()
for index, outcome in enumerate(outcomes):
    if outcome != 0:
        fail("worker %d: %s" % (index, outcome))
stop_threads(threads)
print("all children passed")
'''


class ForkedChildren(unittest.TestCase):
    def setUp(self):
        self.service = FakeService(os.environ["ZIRK_FAKE_RUNTIME_SERVICE"], log_to_stdout=False)
        self.addCleanup(self.service.close)

    def check(self, program):
        code, output = self.service.run_client(program)
        self.assertEqual(code, 0, output)
        self.assertIn("all children passed", output)
        self.assertNotIn("FAILED", output)

    def test_children_of_os_fork_make_and_read_their_own_headsets(self):
        self.check(OS_FORK)

    def test_workers_of_a_forking_pool_make_and_read_their_own_headsets(self):
        self.check(POOL)


if __name__ == "__main__":
    unittest.main()
