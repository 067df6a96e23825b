#!/usr/bin/env bash
# Starts the openbox window manager on the tests' X server, so that windows are managed as
# on a desktop: the active window and the client list are published on the root window and
# activation requests are honoured. Prints the X server's variables.
#
#   bash scripts/services/openbox.sh DIR
set -euo pipefail
dir="${1:?a folder for the service state}"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
state="$dir/openbox"

environment=$(bash "$here/xvfb.sh" "$dir")
eval "$environment"
echo "$environment"
if [[ -f "$dir/openbox.pid" ]] && kill -0 "$(cat "$dir/openbox.pid")" 2>/dev/null; then
  exit 0
fi
if ! command -v openbox >/dev/null; then
  echo "openbox.sh: openbox is not installed" >&2
  exit 1
fi
rm -rf "$state"
mkdir -p "$state/config"

env -i PATH="$PATH" HOME="$state" XDG_CONFIG_HOME="$state/config" DISPLAY="$DISPLAY" \
  XAUTHORITY="$XAUTHORITY" DBUS_SESSION_BUS_ADDRESS=disabled: \
  openbox --sm-disable </dev/null >"$state/openbox.log" 2>&1 &
echo $! >"$dir/openbox.pid"

# Up once it has claimed the root window for EWMH.
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && exit 0
  sleep 0.1
done
echo "openbox.sh: openbox did not come up; see $state/openbox.log" >&2
exit 1
