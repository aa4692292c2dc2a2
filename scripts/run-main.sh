#!/usr/bin/env bash
# The main job: builds what its demos run (the target zirk_demos: the library, the module for the system
# python3, the fakes and the configuration program; not the tests and benchmarks), then runs the two Python
# demos with the system python3: the gaze demo (examples/gaze_demo.py, scripts/run-demo.sh) against the fake
# runtime service in its simulated mode, and the frame-submission example (examples/submit_demo.py,
# scripts/run-submit-demo.sh), which also talks to the fake compositor.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh default zirk_demos

build=$PWD/build/default
python=/usr/bin/python3
module=$build/python/py311
if [[ ! -e $module/ulum$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))') ]]; then
    echo "run-main: the Python module for $python was not built (see the build's messages)" >&2
    exit 1
fi
scripts/run-demo.sh "$build/tests/doubles/zirk_fake_runtime_service" "$python" "$module" 3
echo
scripts/run-submit-demo.sh "$build/tests/doubles/zirk_fake_runtime_service" \
    "$build/tests/doubles/zirk_fake_compositor" "$python" "$module" 10
