"""The shared objects a test run leaves in /dev/shm.

  shared_objects_left.py record FILE   notes the zirk.* objects no process holds before the run
  shared_objects_left.py check FILE    fails listing those no process holds now that were not noted

Only looks, never removes: a process of the platform library would remove such objects with its named
calls, and hide what the run left. An object is held while some open file description has a flock on it
(docs/platform.md, "Named events" and "File mappings"); an event without a size whose creator has not locked
it yet, for up to a minute, is not yet an object.
"""

import errno
import fcntl
import os
import stat
import sys
import time

FOLDER = "/dev/shm"
PREFIXES = ("zirk.evt.", "zirk.map.")
UNFINISHED_SECONDS = 60


def unheld():
    found = []
    for name in sorted(os.listdir(FOLDER)):
        if not name.startswith(PREFIXES):
            continue
        path = os.path.join(FOLDER, name)
        try:
            st = os.lstat(path)
        except OSError:
            continue
        if not stat.S_ISREG(st.st_mode):
            continue
        if name.startswith("zirk.evt.") and st.st_size == 0 and time.time() - st.st_mtime < UNFINISHED_SECONDS:
            continue
        if not_held(path):
            found.append(name)
    return found


def not_held(path):
    """Whether the object at `path` is there and no open file description has a flock on it (a look that
    locks it for a moment). An object whose last holder removed its name between the open and the lock is
    not left: the name must still name the locked object. Runs on Python 2.7 too, for the Python tests."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except (IOError, OSError):
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except (IOError, OSError) as error:
        os.close(fd)
        if error.errno != errno.EWOULDBLOCK:
            raise
        return False
    try:
        locked = os.fstat(fd)
        try:
            named = os.lstat(path)
        except OSError:
            return False
        return (named.st_dev, named.st_ino) == (locked.st_dev, locked.st_ino)
    finally:
        os.close(fd)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("record", "check"):
        sys.exit(__doc__)
    mode, noted = sys.argv[1], sys.argv[2]
    if mode == "record":
        with open(noted, "w") as out:
            out.write("".join(name + "\n" for name in unheld()))
        return
    with open(noted) as before:
        known = set(before.read().split())
    left = [name for name in unheld() if name not in known]
    if left:
        print("left in %s with no process holding them:" % FOLDER)
        for name in left:
            print("  " + name)
        sys.exit(1)


if __name__ == "__main__":
    main()
