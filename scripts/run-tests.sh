#!/usr/bin/env bash
# Builds a preset (default: "default") and runs its whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
scripts/build.sh "$preset"
ctest --preset "$preset" -j"$(nproc)"
