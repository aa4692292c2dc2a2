#!/usr/bin/env bash
# Configures and builds one preset (default: "default"); see CMakePresets.json. Everything, tests and
# benchmarks included, unless targets follow the preset: then only those and what they need, such as
#   scripts/build.sh default zirk ulum_py311      # the library and the module for the system python3
# As many jobs at once as processors, or as CMAKE_BUILD_PARALLEL_LEVEL (CMake's own variable for it) says.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
targets=("${@:2}")
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
scripts/setup.sh
cmake --preset "$preset" >/dev/null
if ((${#targets[@]})); then
    cmake --build --preset "$preset" --target "${targets[@]}" -- -j"$jobs"
else
    cmake --build --preset "$preset" -- -j"$jobs"
fi
