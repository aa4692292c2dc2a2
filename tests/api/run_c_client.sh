#!/bin/sh
# Runs the C client against a fake runtime service of its own, with a configuration folder of its own.
#   run_c_client.sh <zirk_fake_runtime_service> <C client>
# Passes when the client exits 0, its output shows what the fake service answers and what zirk_logText
# wrote, and the service ends cleanly when asked to. The service is stopped and the folder removed however
# the script ends.
set -eu

if [ $# -ne 2 ]; then
    echo "usage: $0 SERVICE CLIENT" >&2
    exit 2
fi
service=$1
client=$2

folder=$(mktemp -d "${TMPDIR:-/tmp}/zirk-c-client-XXXXXX")
service_pid=
drain_pid=
client_pid=

stop_service() {
    service_status=0
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" || service_status=$?
    service_pid=
    # The drain ends with the service's standard output.
    if [ -n "$drain_pid" ]; then
        wait "$drain_pid" || true
        drain_pid=
    fi
}

cleanup() {
    status=$?
    trap - EXIT HUP INT TERM
    if [ -n "$client_pid" ]; then
        kill -TERM "$client_pid" 2>/dev/null || true
        wait "$client_pid" || true
    fi
    if [ -n "$service_pid" ]; then stop_service; fi
    rm -rf "$folder"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

show_service_errors() {
    if [ -s "$folder/service-errors" ]; then
        echo "--- the service's standard error:"
        cat "$folder/service-errors"
    fi
}

# The service says "port N" once it listens; the pipe lets this wait for exactly that line, however slow
# the machine is. Its own configuration folder stays empty: defaults everywhere.
mkdir "$folder/service"
mkfifo "$folder/service-output"
PROGRAMDATA="$folder/service" "$service" >"$folder/service-output" 2>"$folder/service-errors" &
service_pid=$!
exec 3<"$folder/service-output"
if ! read -r word port <&3 || [ "$word" != port ]; then
    echo "FAILED: the service did not say which port it listens on"
    show_service_errors
    exit 1
fi
case $port in
    '' | *[!0-9]*)
        echo "FAILED: the service named port \"$port\""
        exit 1
        ;;
esac
# Whatever else the service writes is read, so that it never blocks on a full pipe.
cat <&3 >"$folder/service-more-output" &
drain_pid=$!
exec 3<&-

mkdir -p "$folder/ZIRK"
printf 'RUNTIME_IPC_PORT=%s\nAUTOSTART_SERVICE=FALSE\nLOG_WRITE_TO_STDOUT=TRUE\n' "$port" >"$folder/ZIRK/ZirkVR.config"

# In the background, so that a signal to this script is handled at once and not after the client.
client_status=0
PROGRAMDATA="$folder" "$client" >"$folder/client-output" 2>&1 &
client_pid=$!
wait "$client_pid" || client_status=$?
client_pid=
cat "$folder/client-output"

failed=0
if [ "$client_status" -ne 0 ]; then
    echo "FAILED: the client exited with $client_status"
    failed=1
fi

# What the fake service answers (tests/doubles/FakeRuntimeService.h), as the client printed it.
for line in "runtime version: 1.18.42" \
    "hardware serial number: ZF-0000-4711" \
    "hardware manufacturer: Zirk Test Doubles" \
    "hardware model: Fake Headset" \
    "c_client: this line comes through zirk_logText" \
    "compositor client without a compositor: checked"; do
    if ! grep -qxF -- "$line" "$folder/client-output"; then
        echo "FAILED: the client's output has no line \"$line\""
        failed=1
    fi
done
if grep -qF -- "c_client: this line must not be written" "$folder/client-output"; then
    echo "FAILED: zirk_logText with level 3 wrote its text"
    failed=1
fi
if ! grep -qE -- '^Invalid object: [0-9A-Fa-fx]+$' "$folder/client-output"; then
    echo "FAILED: no \"Invalid object: \" line for the calls with a null handle"
    failed=1
fi

stop_service
if [ "$service_status" -ne 0 ]; then
    echo "FAILED: the service ended with $service_status"
    failed=1
fi
if [ "$failed" -ne 0 ]; then
    show_service_errors
    exit 1
fi
echo "run_c_client: passed"
