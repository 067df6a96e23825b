#!/usr/bin/env bash
# Starts a system tray (trayer) on the tests' X server, so that status icons have somewhere
# to dock. Prints the X server's variables.
#
#   bash scripts/services/trayer.sh DIR
set -euo pipefail
dir="${1:?a folder for the service state}"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

environment=$(bash "$here/xvfb.sh" "$dir")
eval "$environment"
echo "$environment"
if ! command -v trayer >/dev/null; then
  echo "trayer.sh: trayer is not installed" >&2
  exit 1
fi

env -i PATH="$PATH" HOME="$dir" DISPLAY="$DISPLAY" XAUTHORITY="$XAUTHORITY" \
  trayer --edge top --align right --widthtype pixel --width 160 --height 24 --SetDockType true \
  </dev/null >"$dir/trayer.log" 2>&1 &
echo $! >"$dir/trayer.pid"

# Up once its window is there.
for _ in $(seq 100); do
  [[ -n "$(xdotool search --classname trayer 2>/dev/null)" ]] && exit 0
  sleep 0.1
done
echo "trayer.sh: trayer did not come up; see $dir/trayer.log" >&2
exit 1
