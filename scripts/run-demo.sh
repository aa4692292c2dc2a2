#!/usr/bin/env bash
# run-demo.sh <fake service program> <python> <folder of the ulum build for that python> [seconds]
#
# Runs examples/gaze_demo.py against the fake runtime service in its simulated mode. The service listens
# on a free port and the library's configuration lives in a temporary folder (PROGRAMDATA), so nothing of
# the machine's own configuration is used or changed; both go away when the demo ends.
set -euo pipefail
if [[ $# -lt 3 ]]; then
    echo "usage: $0 <fake service program> <python> <ulum build folder> [seconds]" >&2
    exit 2
fi
service_program=$1 python=$2 module=$3 seconds=${4:-3}
demo=$(cd "$(dirname "$0")/.." && pwd)/examples/gaze_demo.py

folder=$(mktemp -d)
service=
stop() {
    if [[ -n $service ]]; then
        kill -TERM "$service" 2>/dev/null || true
        wait "$service" 2>/dev/null || true
    fi
    rm -rf "$folder"
}
trap stop EXIT

# The service names its port on its first line of output.
coproc SERVICE { exec "$service_program" --simulate; }
service=$SERVICE_PID
read -r -t 30 word port <&"${SERVICE[0]}" || true
if [[ ${word:-} != port || -z ${port:-} ]]; then
    echo "run-demo: the simulated runtime service did not start" >&2
    exit 1
fi
echo "Simulated runtime service on 127.0.0.1:$port; configuration in $folder/ZIRK/ZirkVR.config"

mkdir -p "$folder/ZIRK"
# The library's own log lines go to its log channel only, so the demo's table stays readable.
printf 'RUNTIME_IPC_PORT=%s\nAUTOSTART_SERVICE=FALSE\nLOG_WRITE_TO_STDOUT=FALSE\n' "$port" >"$folder/ZIRK/ZirkVR.config"

PROGRAMDATA=$folder PYTHONPATH=$module "$python" "$demo" "$seconds"
