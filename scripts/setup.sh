#!/usr/bin/env bash
# Installs every Debian package that the build and the tests need, and fetches the one header-only
# library that this Debian release no longer ships (the binding library for the Python 2.7 build).
# Idempotent: prints nothing and touches nothing when all of them are present.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libzmq3-dev libprotobuf-dev protobuf-compiler
  libsystemd-dev libglm-dev libpng-dev dbus-daemon
  libegl-dev libgl-dev libopengl0 libegl-mesa0 libglx-mesa0 libgl1-mesa-dri xvfb
  clang-14 libclang-rt-14-dev
  pybind11-dev python3-dev python3-numpy python3-opengl
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The Python 2.7 module build needs pybind11 2.6.2, the last release that supports Python 2. Debian 11
# ships it; it is fetched from the machine's own Debian mirror with private apt state and unpacked under
# build/, never installed system-wide. Without it the 2.7 build is skipped, so a failure here only warns.
py2_pybind11="$root/build/third_party/pybind11-2.6.2"

# Prints the first main-archive URI (not the security archive) of the machine's apt configuration.
debian_mirror() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '
      function flush() { if (uri != "" && suites !~ /-security/ && types ~ /(^| )deb( |$)/) { print uri; exit } uri = suites = types = "" }
      /^[[:space:]]*$/ { flush(); next }
      tolower($1) == "types:"  { types = substr($0, index($0, ":") + 1) }
      tolower($1) == "uris:"   { uri = $2 }
      tolower($1) == "suites:" { suites = substr($0, index($0, ":") + 1) }
      END { flush() }
    ' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" { i = 2; if ($2 ~ /^\[/) while (i <= NF && $i !~ /\]$/) i++; if ($2 ~ /^\[/) i++;
                       if ($(i + 1) !~ /-security/) { print $i } }' "$f"
  done
}

fetch_py2_pybind11() {
  local mirror work deb
  mirror=$(debian_mirror | head -n1)
  if [ -z "$mirror" ]; then
    echo "setup: no Debian mirror found in the apt configuration; the Python 2.7 module build will be skipped" >&2
    return 1
  fi
  work=$(mktemp -d)
  # shellcheck disable=SC2064
  trap "rm -rf '$work'" RETURN
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/parts" "$work/download"
  # apt reads its source list only from a regular file, so the one line lives in the private temporary
  # folder, which is removed on return.
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror bullseye main" >"$work/parts/bullseye.list"
  # Private lists, cache and an empty package status: the machine's own apt state stays untouched, and
  # the installed 2.10 package does not hide the older candidate.
  local opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$work/parts"
              -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o "Dir::State::status=/dev/null"
              -o "APT::Sandbox::User=root" -o "Debug::NoLocking=1")
  apt-get -qq "${opts[@]}" update >/dev/null || return 1
  (cd "$work/download" && apt-get -qq "${opts[@]}" download "pybind11-dev/bullseye" >/dev/null) || return 1
  deb=$(ls "$work"/download/pybind11-dev_2.6.2*_all.deb 2>/dev/null | head -n1)
  [ -n "$deb" ] || return 1
  rm -rf "$py2_pybind11.partial"
  mkdir -p "$py2_pybind11.partial"
  dpkg-deb -x "$deb" "$py2_pybind11.partial"
  [ -f "$py2_pybind11.partial/usr/include/pybind11/pybind11.h" ] || return 1
  rm -rf "$py2_pybind11"
  mv "$py2_pybind11.partial" "$py2_pybind11"
}

if [ ! -f "$py2_pybind11/usr/include/pybind11/pybind11.h" ]; then
  echo "setup: fetching pybind11 2.6.2 for the Python 2.7 module build into ${py2_pybind11#"$root"/}"
  if ! fetch_py2_pybind11; then
    rm -rf "$py2_pybind11.partial"
    echo "setup: could not fetch pybind11 2.6.2; the Python 2.7 module build and its tests will be skipped" >&2
  fi
fi
