"""Runs fork_storm against a fake runtime service and a fake compositor of its own, with a configuration
folder of its own:

    run_fork_storm.py SERVICE COMPOSITOR FORK_STORM MODE CHILDREN

Passes when fork_storm exits 0. The program runs with the OpenGL driver's shader cache off, as the README
tells a program that draws with OpenGL and lets forked children end through exit. The fakes are stopped and
the folder removed however it ends.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from fake_compositor import FakeCompositor  # noqa: E402
from fake_service import FakeService  # noqa: E402


def main():
    service_program, compositor_program, storm, mode, children = sys.argv[1:6]
    compositor = service = None
    try:
        compositor = FakeCompositor(compositor_program, width=64, height=64)
        service = FakeService(service_program, log_to_stdout=False, extra_config=compositor.config_line())
        environment = dict(os.environ, PROGRAMDATA=service.folder, MESA_SHADER_CACHE_DISABLE="true")
        code = subprocess.call([storm, mode, children], stdin=subprocess.DEVNULL, env=environment)
        if code != 0:
            print("FAILED: fork_storm ended with %d" % code)
        return 0 if code == 0 else 1
    finally:
        if service is not None:
            service.close()
        if compositor is not None:
            compositor.close()


if __name__ == "__main__":
    sys.exit(main())
