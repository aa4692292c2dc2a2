#!/usr/bin/env bash
# The main job: builds everything and runs the example program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh default
./build/default/examples/zirk_show_config
echo "Build tree: $PWD/build/default (libraries in build/default/src, tests in build/default/tests)"
