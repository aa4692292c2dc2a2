#!/usr/bin/env bash
# run-submit-demo.sh <fake service program> <fake compositor program> <python> <ulum build folder> [frames]
#
# Runs examples/submit_demo.py against the fake runtime service in its simulated mode and the fake
# compositor, each on a free port, with the library's configuration in a temporary folder (PROGRAMDATA), so
# nothing of the machine's own configuration is used or changed. The fake compositor reports each frame it
# receives; its report reaches the example through a pipe (the example's descriptor 3). Everything goes
# away when the example ends; the script's code is the example's.
set -euo pipefail
if [[ $# -lt 4 ]]; then
    echo "usage: $0 <fake service program> <fake compositor program> <python> <ulum build folder> [frames]" >&2
    exit 2
fi
service_program=$1 compositor_program=$2 python=$3 module=$4 frames=${5:-10}
demo=$(cd "$(dirname "$0")/.." && pwd)/examples/submit_demo.py
# Each eye's size; not square, so that rows and columns cannot be taken for each other.
width=640 height=480

folder=$(mktemp -d)
service= compositor=
stop() {
    for pid in $compositor $service; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$folder"
}
trap stop EXIT

# Each double names its port on its first line of output.
coproc SERVICE { exec "$service_program" --simulate; }
service=$SERVICE_PID
read -r -t 30 word port <&"${SERVICE[0]}" || true
if [[ ${word:-} != port || -z ${port:-} ]]; then
    echo "run-submit-demo: the simulated runtime service did not start" >&2
    exit 1
fi

# The compositor's output goes through a named pipe held open here as descriptor 3, which the example
# inherits: its port first, then its report.
mkfifo "$folder/compositor"
"$compositor_program" --report --width "$width" --height "$height" >"$folder/compositor" &
compositor=$!
exec 3<"$folder/compositor"
word= compositor_port=
read -r -t 30 word compositor_port <&3 || true
if [[ ${word:-} != port || -z ${compositor_port:-} ]]; then
    echo "run-submit-demo: the fake compositor did not start" >&2
    exit 1
fi
echo "Simulated runtime service on 127.0.0.1:$port, fake compositor on 127.0.0.1:$compositor_port;" \
     "configuration in $folder/ZIRK/ZirkVR.config"

mkdir -p "$folder/ZIRK"
# The library's own log lines go to its log channel only, so the demo's table stays readable.
printf 'RUNTIME_IPC_PORT=%s\nCOMPOSITOR_CLIENT_PORT=%s\nAUTOSTART_SERVICE=FALSE\nLOG_WRITE_TO_STDOUT=FALSE\n' \
    "$port" "$compositor_port" >"$folder/ZIRK/ZirkVR.config"

PROGRAMDATA=$folder PYTHONPATH=$module "$python" "$demo" /dev/fd/3 "$frames"
