"""Runs fork_storm against a fake runtime service and a fake compositor of its own, with a configuration
folder of its own:

    run_fork_storm.py SERVICE COMPOSITOR FORK_STORM MODE CHILDREN

Passes when fork_storm exits 0. The compositor reports what it receives on a pipe that fork_storm reads.
The fakes are stopped and the folder removed however it ends.
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from fake_service import FakeService, stop  # noqa: E402


def start_reporting_compositor(program, folder):
    """The fake compositor with --report, its output on a pipe; returns the process and its port."""
    process = subprocess.Popen([program, "--width", "64", "--height", "64", "--report"], stdout=subprocess.PIPE,
                               env=dict(os.environ, PROGRAMDATA=folder))
    line = process.stdout.readline().decode()
    words = line.split()
    if len(words) != 2 or words[0] != "port":
        stop(process)
        sys.exit("FAILED: the fake compositor said %r, not its port" % line)
    return process, int(words[1])


def main():
    service_program, compositor_program, storm, mode, children = sys.argv[1:6]
    folder = tempfile.mkdtemp(prefix="zirk-fork-storm-")
    compositor = service = None
    try:
        compositor, port = start_reporting_compositor(compositor_program, folder)
        service = FakeService(service_program, log_to_stdout=False, extra_config="COMPOSITOR_CLIENT_PORT=%d\n" % port)
        report = compositor.stdout.fileno()
        child = subprocess.Popen([storm, mode, children, str(report)], pass_fds=(report,), stdin=subprocess.DEVNULL,
                                 env=dict(os.environ, PROGRAMDATA=service.folder))
        code = child.wait()
        if code != 0:
            print("FAILED: fork_storm ended with %d" % code)
        return 0 if code == 0 else 1
    finally:
        if service is not None:
            service.close()
        if compositor is not None:
            stop(compositor)
            compositor.stdout.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
