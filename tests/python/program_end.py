"""A child interpreter run to its end, and what it leaves in /dev/shm.

    start_fakes(case, "prefix-")   # in a unittest case's setUp: case.folder, case.service, case.compositor
    ended = run_to_its_end(arguments, environment, folder, fakes, end, stop_fakes_first)

The child gets READY_FILE in its environment and makes that (empty) file once it is where the case wants it
(hold_until_told() below does, for a child that then waits). The names in /dev/shm of the objects it has
descriptors of are noted then, together with the fakes' own; end(child) ends it (a signal, a line on its
standard input). The fakes are stopped (SIGSTOP) while what the child left is looked at, so that no process of
the library removes it meanwhile: from before end() when stop_fakes_first, else from the child's end (a
child that must still talk to them while it ends). Runs on Python 2.7 too.
"""
import collections
import errno
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from shared_objects_left import not_held  # noqa: E402
from fake_compositor import FakeCompositor  # noqa: E402
from fake_service import FakeService  # noqa: E402

SHM = "/dev/shm"
# Failure nets for a hang only: a child that never gets ready, or never ends once told to.
READY_SECONDS = 120
END_SECONDS = 60

# hold_until_told() tells the case that the child is ready, then waits for a line on its standard input (or
# a signal); a child never told ends by itself after a while.
HOLD = r'''
import os, select, sys, time

def hold_until_told():
    open(os.environ["READY_FILE"], "w").close()
    deadline = time.time() + 300
    while time.time() < deadline:
        if select.select([sys.stdin], [], [], 0.1)[0]:
            return
    sys.exit("never told to end")
'''

Ended = collections.namedtuple("Ended", "returncode output held left fakes_lost")


def start_fakes(case, prefix):
    """Gives a unittest case a folder of its own (case.folder), a fake compositor (case.compositor) and a fake
    runtime service (case.service) whose configuration folder names both; all go when the case ends. The fakes'
    programs are named by ZIRK_FAKE_COMPOSITOR and ZIRK_FAKE_RUNTIME_SERVICE."""
    case.folder = tempfile.mkdtemp(prefix=prefix)
    case.addCleanup(shutil.rmtree, case.folder, True)
    case.compositor = FakeCompositor(os.environ["ZIRK_FAKE_COMPOSITOR"], 64, 48)
    case.addCleanup(case.compositor.close)
    case.service = FakeService(os.environ["ZIRK_FAKE_RUNTIME_SERVICE"], log_to_stdout=True,
                               extra_config=case.compositor.config_line())
    case.addCleanup(case.service.close)


def names_held_by(pid):
    """The zirk.* names in /dev/shm whose objects the process has descriptors of. Matched by inode: an object
    made complete before it got its name (a shared texture) has a descriptor link without the name."""
    folder = "/proc/%d/fd" % pid
    objects = set()
    for fd in os.listdir(folder):
        try:
            st = os.stat(os.path.join(folder, fd))
        except OSError:
            continue  # closed meanwhile
        objects.add((st.st_dev, st.st_ino))
    names = []
    for name in sorted(os.listdir(SHM)):
        try:
            st = os.lstat(os.path.join(SHM, name))
        except OSError:
            continue
        if name.startswith("zirk.") and (st.st_dev, st.st_ino) in objects:
            names.append(name)
    return names


def wait_for(condition, seconds):
    deadline = time.time() + seconds
    while not condition():
        if time.time() > deadline:
            return False
        time.sleep(0.01)
    return True


def output_of(path):
    with open(path) as output:
        return output.read()


def run_to_its_end(arguments, environment, folder, fakes, end, stop_fakes_first):
    """Runs `sys.executable arguments` in `folder` until it is ready, then ends it with end(child). Returns its
    exit code, its output, the names it held, those of them left with no process holding them (removed, so that
    the case leaves nothing behind) and those of the fakes' objects that are gone. Raises AssertionError for a
    child that never gets ready or never ends."""
    ready = os.path.join(folder, "ready")
    output_path = os.path.join(folder, "child.out")
    with open(output_path, "w") as output:
        child = subprocess.Popen([sys.executable] + arguments, stdin=subprocess.PIPE, stdout=output,
                                 stderr=subprocess.STDOUT, cwd=folder, env=dict(environment, READY_FILE=ready))
    stopped = []
    try:
        if not wait_for(lambda: os.path.exists(ready) or child.poll() is not None, READY_SECONDS):
            raise AssertionError("the child never got ready:\n" + output_of(output_path))
        if child.poll() is not None:
            raise AssertionError("the child ended (exit code %d) before it got ready:\n%s"
                                 % (child.returncode, output_of(output_path)))
        held = names_held_by(child.pid)
        fakes_held = set(name for fake in fakes for name in names_held_by(fake.pid))

        def stop_fakes():
            for fake in fakes:
                os.kill(fake.pid, signal.SIGSTOP)
                stopped.append(fake)

        if stop_fakes_first:
            stop_fakes()
        end(child)
        if not wait_for(lambda: child.poll() is not None, END_SECONDS):
            raise AssertionError("the child did not end when told:\n" + output_of(output_path))
        if not stop_fakes_first:
            stop_fakes()
        left = [name for name in held if not_held(os.path.join(SHM, name))]
        fakes_lost = sorted(name for name in fakes_held if not os.path.exists(os.path.join(SHM, name)))
        for name in left:
            try:
                os.unlink(os.path.join(SHM, name))
            except OSError as error:
                if error.errno != errno.ENOENT:
                    raise  # else another process of the library swept it meanwhile: it was left all the same
        return Ended(child.returncode, output_of(output_path), held, left, fakes_lost)
    finally:
        for fake in stopped:
            os.kill(fake.pid, signal.SIGCONT)
        if child.poll() is None:
            child.kill()
        child.wait()
        child.stdin.close()


def save_readme_program(name, folder):
    """Saves the README's program that the user saves as `name` in `folder`."""
    sys.path.insert(0, os.path.join(HERE, "..", "readme"))
    from readme_snippets import program_saved_as
    with open(os.path.join(HERE, "..", "..", "README.md")) as readme:
        program = program_saved_as(readme.read(), name)
    with open(os.path.join(folder, name), "w") as saved:
        saved.write(program)


def tell_to_end(child):
    """end() for a child waiting in hold_until_told()."""
    child.stdin.write(b"end\n")
    child.stdin.flush()
