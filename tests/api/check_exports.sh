#!/bin/sh
# Checks that the shared library exports exactly the C functions its public header declares, the headset
# and compositor client's factories and deleters: nothing missing, nothing of the inside leaking out.
#   check_exports.sh <nm> <libzirk.so> <ZirkApi.h>
set -eu

if [ $# -ne 3 ]; then
    echo "usage: $0 NM LIBRARY HEADER" >&2
    exit 2
fi
nm=$1
library=$2
header=$3

folder=$(mktemp -d "${TMPDIR:-/tmp}/zirk-exports-XXXXXX")
trap 'rm -rf "$folder"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# One exported function per "ZIRK_API" declaration, its name on the same line.
declarations=$(grep -c '^ZIRK_API ' "$header" || true)
sed -n 's/^ZIRK_API .*[ *]\(zirk_[A-Za-z0-9_]*\)(.*/\1/p' "$header" >"$folder/declared"
found=$(wc -l <"$folder/declared")
if [ "$declarations" -eq 0 ] || [ "$found" -ne "$declarations" ]; then
    echo "FAILED: $header has $declarations ZIRK_API lines, of which $found name a zirk_ function"
    exit 1
fi
{
    cat "$folder/declared"
    echo 'Zirk::GetZKLHeadset()'
    echo 'Zirk::IZKLHeadset::operator delete(void*)'
    echo 'Zirk::GetZKLCompositor()'
    echo 'Zirk::IZKLCompositor::operator delete(void*)'
} | LC_ALL=C sort >"$folder/expected"

# "address type name"; a demangled name may hold spaces.
"$nm" -D --defined-only -C "$library" >"$folder/symbols"
cut -d' ' -f3- "$folder/symbols" | LC_ALL=C sort >"$folder/exported"

missing=$(LC_ALL=C comm -23 "$folder/expected" "$folder/exported")
extra=$(LC_ALL=C comm -13 "$folder/expected" "$folder/exported")
if [ -n "$missing" ] || [ -n "$extra" ]; then
    echo "FAILED: the exports of $library differ from what it should export"
    if [ -n "$missing" ]; then
        echo "--- not exported:"
        echo "$missing"
    fi
    if [ -n "$extra" ]; then
        echo "--- exported but not expected:"
        echo "$extra"
    fi
    exit 1
fi
echo "check_exports: $(wc -l <"$folder/expected") symbols, $found of them declared in $header, exactly as expected"
