#!/usr/bin/env bash
# Configures the project with CMake's default generator on Linux, Unix Makefiles (what `cmake -S . -B build`
# uses), in a temporary folder and builds the runtime library, whose protocol classes are generated at build
# time: the step that depends on the generator making the output folders.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -G "Unix Makefiles" -S "$source_dir" -B "$work" -DZIRK_BUILD_TESTS=OFF >/dev/null
cmake --build "$work" --target zirk_runtime_common -- -j2 >/dev/null
test -f "$work/src/RuntimeCommon/generated/ZirkRPC.pb.h"
echo "default generator build of the runtime library: ok"
