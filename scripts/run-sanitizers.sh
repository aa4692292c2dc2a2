#!/usr/bin/env bash
# Runs the whole test suite under AddressSanitizer+UndefinedBehaviorSanitizer, then under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/run-tests.sh asan
scripts/run-tests.sh tsan
