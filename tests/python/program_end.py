"""A child interpreter run to its end, and what it leaves in /dev/shm.

    start_fakes(case, "prefix-")   # in a unittest case's setUp: case.folder, case.service, case.compositor
    ended = run_to_its_end(arguments, environment, folder, fakes, end, stop_fakes_first)

The child gets READY_FILE in its environment and makes that (empty) file once it is where the case wants it
(hold_until_told() below does, for a child that then waits). The names in /dev/shm of the objects it has
descriptors of are noted then, together with the fakes' own; end(child) ends it (a signal, a line on its
standard input). The fakes are stopped (SIGSTOP) while what the child left is looked at, so that they change
nothing meanwhile: from before end() when stop_fakes_first, else from the child's end (a child that must
still talk to them while it ends; a fake may then let go of the child's layers before it stops). Runs on
Python 2.7 too.
"""
import collections
import errno
import fcntl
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


def descriptors_of(pid):
    """{(st_dev, st_ino): a link in /proc/<pid>/fd} for the files the process has descriptors of."""
    folder = "/proc/%d/fd" % pid
    found = {}
    for fd in os.listdir(folder):
        link = os.path.join(folder, fd)
        try:
            st = os.stat(link)
        except OSError:
            continue  # closed meanwhile
        found.setdefault((st.st_dev, st.st_ino), link)
    return found


def objects_held_by(pid):
    """{name: (st_dev, st_ino)} for the zirk.* names in /dev/shm whose objects the process has descriptors of.
    Matched by inode: an object made complete before it got its name (a shared texture) has a descriptor link
    without the name."""
    objects = descriptors_of(pid)
    named = {}
    for name in os.listdir(SHM):
        try:
            st = os.lstat(os.path.join(SHM, name))
        except OSError:
            continue
        if name.startswith("zirk.") and (st.st_dev, st.st_ino) in objects:
            named[name] = (st.st_dev, st.st_ino)
    return named


def names_held_by(pid):
    """The zirk.* names in /dev/shm whose objects the process has descriptors of, sorted."""
    return sorted(objects_held_by(pid))


def removed_while_held(name, key, pid):
    """Whether the (stopped) process still holds the object `name` named (key), yet the name no longer names
    it. A holder that let go of it, or that was stopped while it removes it as its last holder (it then holds
    the exclusive lock), is keeping the rules."""
    link = descriptors_of(pid).get(key)
    if link is None:
        return False
    try:
        st = os.lstat(os.path.join(SHM, name))
        if (st.st_dev, st.st_ino) == key:
            return False
    except OSError:
        pass
    fd = os.open(link, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return True
    except (IOError, OSError) as error:
        if error.errno != errno.EWOULDBLOCK:
            raise
        return False
    finally:
        os.close(fd)


def stopped(pid):
    """Whether every thread of the process is stopped or gone (SIGSTOP takes effect after kill() returns)."""
    folder = "/proc/%d/task" % pid
    for task in os.listdir(folder):
        try:
            with open(os.path.join(folder, task, "stat")) as stat_file:
                state = stat_file.read().rsplit(")", 1)[1].split()[0]
        except (IOError, OSError, IndexError):
            continue  # ended meanwhile
        if state not in ("T", "t", "Z", "X"):
            return False
    return True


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
    the case leaves nothing behind) and the names of the fakes' objects removed while a fake still holds them
    (a fake that lets go of a gone client's layers, and their objects, keeps the rules). Raises AssertionError
    for a child that never gets ready or never ends, or a fake that does not stop."""
    ready = os.path.join(folder, "ready")
    output_path = os.path.join(folder, "child.out")
    with open(output_path, "w") as output:
        child = subprocess.Popen([sys.executable] + arguments, stdin=subprocess.PIPE, stdout=output,
                                 stderr=subprocess.STDOUT, cwd=folder, env=dict(environment, READY_FILE=ready))
    stopped_fakes = []
    try:
        if not wait_for(lambda: os.path.exists(ready) or child.poll() is not None, READY_SECONDS):
            raise AssertionError("the child never got ready:\n" + output_of(output_path))
        if child.poll() is not None:
            raise AssertionError("the child ended (exit code %d) before it got ready:\n%s"
                                 % (child.returncode, output_of(output_path)))
        held = names_held_by(child.pid)
        fakes_held = [(fake.pid, objects_held_by(fake.pid)) for fake in fakes]

        def stop_fakes():
            for fake in fakes:
                os.kill(fake.pid, signal.SIGSTOP)
                stopped_fakes.append(fake)
            if not wait_for(lambda: all(stopped(fake.pid) for fake in fakes), END_SECONDS):
                raise AssertionError("a fake did not stop")

        if stop_fakes_first:
            stop_fakes()
        end(child)
        if not wait_for(lambda: child.poll() is not None, END_SECONDS):
            raise AssertionError("the child did not end when told:\n" + output_of(output_path))
        if not stop_fakes_first:
            stop_fakes()
        left = [name for name in held if not_held(os.path.join(SHM, name))]
        fakes_lost = sorted(name for pid, objects in fakes_held for name, key in objects.items()
                            if removed_while_held(name, key, pid))
        for name in left:
            try:
                os.unlink(os.path.join(SHM, name))
            except OSError as error:
                if error.errno != errno.ENOENT:
                    raise  # else another process of the library swept it meanwhile: it was left all the same
        return Ended(child.returncode, output_of(output_path), held, left, fakes_lost)
    finally:
        for fake in stopped_fakes:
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
