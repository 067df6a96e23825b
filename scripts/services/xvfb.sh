#!/usr/bin/env bash
# Starts a private X server for the desktop tests: Xvfb on a free display number, no TCP, a
# 24-bit screen large enough for the windows. Prints the variables that point X clients at it. Started once: a second call (the window manager's
# script asks for it first) only prints them again.
#
#   bash scripts/services/xvfb.sh DIR
set -euo pipefail
dir="${1:?a folder for the service state}"
state="$dir/xvfb"

print_environment() {
  echo "export DISPLAY=:$(cat "$state/display")"
  echo "export XAUTHORITY=/dev/null"
}

if [[ -f "$dir/xvfb.pid" && -s "$state/display" ]] && kill -0 "$(cat "$dir/xvfb.pid")" 2>/dev/null; then
  print_environment
  exit 0
fi
if ! command -v Xvfb >/dev/null; then
  echo "xvfb.sh: Xvfb is not installed" >&2
  exit 1
fi
rm -rf "$state"
mkdir -p "$state"

# A number well above the ones desktops and remote sessions take, probed upward; the server
# holds the lock file of its number, so when two starts race the loser tries the next one.
# -displayfd reports the number once the server is ready for clients.
for number in $(seq 90 189); do
  [[ -e /tmp/.X$number-lock || -e /tmp/.X11-unix/X$number ]] && continue
  : >"$state/display"
  Xvfb ":$number" -displayfd 3 -nolisten tcp -noreset -screen 0 1280x800x24 3>"$state/display" \
    </dev/null >"$state/server.log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    [[ -s "$state/display" ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ -s "$state/display" ]]; then
    echo "$pid" >"$dir/xvfb.pid"
    break
  fi
  kill "$pid" 2>/dev/null || true
done

if [[ ! -s "$state/display" ]]; then
  echo "xvfb.sh: no server came up; see $state/server.log" >&2
  exit 1
fi
# The number arrives with a line break.
number=$(tr -dc '0-9' <"$state/display")
echo "$number" >"$state/display"
print_environment
