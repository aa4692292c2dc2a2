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


# A parent thread inside Headset_destroy at the fork. A destroy holds the module's lock of the headsets' image
# memory around its C call; this one is held there by its own log line, which goes to standard error (the
# handle was never filled, and the library refuses it with an error line) while standard error is a full pipe.
# The parent forks once that thread waits in the write, so the child inherits the lock held; its own headset's
# destroy must not wait for it. The child's standard error is the program's own again.
DESTROYING_AT_THE_FORK = CHILD_CHECKS + r'''
import ctypes, fcntl, threading

def waits_in_a_write_to_stderr(thread_id):
    with open("/proc/self/task/%d/syscall" % thread_id) as state:
        return state.read().split()[:2] == ["1", "0x2"]

ulum.logText(ulum.LogLevel.Debug, "forked_children: the log client is made before standard error fills")
stderr = os.dup(2)
readable, writable = os.pipe()
flags = fcntl.fcntl(writable, fcntl.F_GETFL)
fcntl.fcntl(writable, fcntl.F_SETFL, flags | os.O_NONBLOCK)
try:
    while True:
        os.write(writable, b"." * 4096)
except OSError:
    pass
fcntl.fcntl(writable, fcntl.F_SETFL, flags)
os.dup2(writable, 2)

ids, results = [], []
def destroy_a_handle_never_filled():
    ids.append(ctypes.CDLL(None).gettid())
    results.append(ulum.Headset_destroy(ulum.Zirk_Headset()))
destroying = threading.Thread(target=destroy_a_handle_never_filled)
destroying.start()
limit = time.time() + 60
while not (ids and waits_in_a_write_to_stderr(ids[0])) and time.time() < limit:
    time.sleep(0.001)
held = bool(ids) and waits_in_a_write_to_stderr(ids[0])

pid = os.fork() if held else -1
if pid == 0:
    os.dup2(stderr, 2)
    headset = ulum.Zirk_Headset()
    made = int(ulum.createHeadset(ulum.ClientCapabilities.Gaze, headset))
    os._exit(10 + made if made != 0 else int(ulum.Headset_destroy(headset)))

# Standard error drains, and the parent's destroy ends.
fcntl.fcntl(readable, fcntl.F_SETFL, fcntl.fcntl(readable, fcntl.F_GETFL) | os.O_NONBLOCK)
while destroying.is_alive():
    try:
        os.read(readable, 65536)
    except OSError:
        time.sleep(0.01)
destroying.join()
os.dup2(stderr, 2)
if not held:
    fail("the destroying thread never waited in its write to standard error")
expect("the parent's Headset_destroy", results[0], int(ulum.ErrorCode.API_InvalidArgument))

limit = time.time() + 60
ended, status = os.waitpid(pid, os.WNOHANG)
while ended != pid:
    if time.time() > limit:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        fail("the child hung in its own createHeadset or Headset_destroy")
    time.sleep(0.01)
    ended, status = os.waitpid(pid, os.WNOHANG)
if status != 0:
    fail("the child ended with status %d (10 + n: createHeadset gave n; else Headset_destroy's code)" % status)
print("the child destroyed its own headset")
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


class ForkedWhileAThreadDestroys(unittest.TestCase):
    def test_the_child_destroys_its_own_headset(self):
        # The library's lines go to the console, where the parent's destroy waits.
        service = FakeService(os.environ["ZIRK_FAKE_RUNTIME_SERVICE"], log_to_stdout=True)
        self.addCleanup(service.close)
        code, output = service.run_client(DESTROYING_AT_THE_FORK)
        self.assertEqual(code, 0, output)
        self.assertIn("the child destroyed its own headset", output)


if __name__ == "__main__":
    unittest.main()
