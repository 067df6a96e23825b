#!/usr/bin/env bash
# Starts a private PulseAudio server for the audio tests: its own runtime folder and socket,
# no D-Bus, no autospawn, never exiting when idle. Its default input is a virtual
# microphone that hears silence; the tests create their own sinks and sources beside it. Prints the variable that points libpulse and the pa* tools at it.
#
#   bash scripts/services/pulseaudio.sh DIR
set -euo pipefail
dir="${1:?a folder for the service state}"
# The server leaves the working folder, so the socket's path must not be relative.
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
state="$dir/pulseaudio"
rm -rf "$state"
mkdir -p "$state/runtime" "$state/home"
chmod 700 "$state/runtime"

if ! command -v pulseaudio >/dev/null; then
  echo "pulseaudio.sh: pulseaudio is not installed" >&2
  exit 1
fi

cat >"$state/server.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$state/native
load-module module-null-sink sink_name=murmurline_default sink_properties=device.description=Default
load-module module-remap-source master=murmurline_default.monitor source_name=murmurline_default_mic source_properties=device.description=Default-Microphone
set-default-sink murmurline_default
set-default-source murmurline_default_mic
PA

env -i PATH="$PATH" HOME="$state/home" XDG_RUNTIME_DIR="$state/runtime" \
  PULSE_RUNTIME_PATH="$state/runtime" PULSE_STATE_PATH="$state/home" \
  pulseaudio -n -F "$state/server.pa" --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --disable-shm=yes --log-target=file:"$state/server.log" \
    --log-level=notice </dev/null >/dev/null 2>&1 &
echo $! >"$dir/pulseaudio.pid"

for _ in $(seq 100); do
  [[ -S "$state/native" ]] && break
  sleep 0.1
done
if [[ ! -S "$state/native" ]]; then
  echo "pulseaudio.sh: the server did not come up; see $state/server.log" >&2
  exit 1
fi
echo "export PULSE_SERVER=unix:$state/native"
