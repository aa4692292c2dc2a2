"""Runs the README's code as a user would: every fenced ```sh block in order, in one bash session with
errexit, started in a folder that looks like the repository's top folder (src/ and build/default/ are links
to the source and the build under test), with HOME a fresh folder of its own. A ```c, ```c++ or ```python
block is a program: the session saves it in its current folder (where the README has the user save it)
under the file name that the next ```sh block uses for it (app.c, app.cpp, gaze.py, ...), before that block
runs.

    readme_snippets.py <README.md> <source folder> <build folder>

The fakes' ports in the README (15394 and 18307) are replaced by free ones, so that runs in parallel and
other programs on the machine do not meet. Everything the session started is stopped at the end, with
SIGTERM first and time to end, as a user's kill would. The exit code is bash's: 0 when every command and
program succeeded.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

README_PORTS = ("15394", "18307")
EXTENSIONS = {"c": ".c", "c++": ".cpp", "python": ".py"}
# Far more than a loaded machine needs; only a hang reaches it.
SESSION_SECONDS = 600
# How long what the session left running may take to end after SIGTERM, as a user's fakes would.
END_SECONDS = 20


def blocks(text):
    """(language, code) of each fenced block, in order."""
    return [(m.group(1), m.group(2)) for m in re.finditer(r"^```([\w+]*)\n(.*?)^```\s*$", text, re.M | re.S)]


def free_ports(count):
    sockets = []
    try:
        for _ in range(count):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            sockets.append(s)
        return [str(s.getsockname()[1]) for s in sockets]
    finally:
        for s in sockets:
            s.close()


def save_command(name, code):
    """The session's command that saves a program in its current folder, byte for byte."""
    end = "README_PROGRAM_END"
    while end in code:
        end += "_"
    return "cat >%s <<'%s'\n%s%s\n" % (name, end, code, end)


def programs_and_commands(readme):
    """The README's programs and ```sh blocks, in order, as (language, code, file name): a program's file name
    is the first name with its extension in the next ```sh block; a ```sh block has none."""
    steps = []
    program = None
    for language, code in blocks(readme):
        if language in EXTENSIONS:
            if program is not None:
                raise SystemExit("a %s program in the README has no command that uses it" % program[0])
            program = (language, code)
        elif language == "sh":
            if program is not None:
                extension = EXTENSIONS[program[0]]
                names = re.findall(r"[\w.-]+%s\b" % re.escape(extension), code)
                if not names:
                    raise SystemExit("no %s file named in the command after a %s program:\n%s" % (
                        extension, program[0], code))
                steps.append((program[0], program[1], names[0]))
                program = None
            steps.append((language, code, None))
    if program is not None:
        raise SystemExit("the README's last %s program has no command that uses it" % program[0])
    return steps


def program_saved_as(readme, name):
    """The code of the README's program that the user saves as `name`."""
    for _, code, saved_as in programs_and_commands(readme):
        if saved_as == name:
            return code
    raise SystemExit("the README has no program saved as %s" % name)


def session_script(readme):
    """The bash session's script."""
    ports = dict(zip(README_PORTS, free_ports(len(README_PORTS))))
    lines = ["set -euo pipefail"]
    for language, code, name in programs_and_commands(readme):
        if name is not None:
            lines.append(save_command(name, code))
            continue
        for written, free in ports.items():
            code = re.sub(r"\b%s\b" % written, free, code)
        lines.append('echo "+ README: %s"' % code.strip().splitlines()[0].replace('"', "'").replace("$", "\\$"))
        lines.append(code)
    # The README tells the user to stop the fakes so; the session's end stops what is left anyway.
    lines.append("kill %1 %2")
    return "\n".join(lines) + "\n"


def group_members(group):
    """The pids of the live processes (not zombies) in process group `group`."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[0] != "Z" and int(fields[2]) == group:
            members.append(int(entry))
    return members


def end_group(group):
    """Ends what is left of the session as a user's kill does, SIGTERM, and waits for it: a fake killed in
    the middle of its cleanup would leave its shared objects behind. SIGKILL for what does not end in time."""
    try:
        os.killpg(group, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.time() + END_SECONDS
    while group_members(group) and time.time() < deadline:
        time.sleep(0.05)
    try:
        os.killpg(group, signal.SIGKILL)
    except ProcessLookupError:
        pass


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1]) as f:
        readme = f.read()
    source, build = os.path.abspath(argv[2]), os.path.abspath(argv[3])
    folder = tempfile.mkdtemp(prefix="readme-")
    session = None
    try:
        os.symlink(os.path.join(source, "src"), os.path.join(folder, "src"))
        os.mkdir(os.path.join(folder, "build"))
        os.symlink(build, os.path.join(folder, "build", "default"))
        home = os.path.join(folder, "home")
        os.mkdir(home)
        script = session_script(readme)
        environment = dict(os.environ)
        environment.pop("PROGRAMDATA", None)
        environment["TMPDIR"] = folder  # the README's mktemp -d folders go with the rest
        environment["HOME"] = home  # the README's folders under ~ too
        session = subprocess.Popen(["bash", "-c", script], cwd=folder, env=environment, start_new_session=True)
        try:
            code = session.wait(timeout=SESSION_SECONDS)
        except subprocess.TimeoutExpired:
            print("the README's commands did not end within %d s" % SESSION_SECONDS, file=sys.stderr)
            code = 1
        if code != 0:
            print("the README's commands failed (exit code %d)" % code, file=sys.stderr)
        return 0 if code == 0 else 1
    finally:
        if session is not None:
            end_group(session.pid)
            session.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
