#!/usr/bin/env bash
# Configures the project twice in a temporary folder with Ninja (the presets' generator) and compares every
# command the build would run: a second configure of an unchanged tree must change none, or the next build
# recompiles everything whose command changed.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -G Ninja -S "$source_dir" -B "$work/build" >/dev/null
ninja -C "$work/build" -t commands >"$work/first"
cmake -S "$source_dir" -B "$work/build" >/dev/null
ninja -C "$work/build" -t commands >"$work/second"
if ! diff -q "$work/first" "$work/second" >/dev/null; then
    echo "the second configure changed $(diff "$work/first" "$work/second" | grep -c '^>') build commands, e.g.:" >&2
    diff "$work/first" "$work/second" | head -n 4 >&2
    exit 1
fi
echo "a second configure changes no build command ($(wc -l <"$work/first") commands)"
