#!/usr/bin/env bash
# Runs the application on a virtual display, takes a screenshot once the main window has
# loaded its page, then quits the application the ordinary way (SIGTERM).
set -euo pipefail
app=$1
shot=${VELKORA_SCREENSHOT:-$PWD/velkora-screenshot.png}
display=:$(( 90 + RANDOM % 100 ))
Xvfb "$display" -screen 0 1440x960x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true' EXIT
for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done
export DISPLAY=$display
"$app" &
pid=$!
# The window title is set at once; give the page time to finish loading and paint.
for _ in $(seq 100); do
  if xwininfo -root -tree 2>/dev/null | grep -q '"Velkora"'; then break; fi
  sleep 0.2
done
sleep "${VELKORA_SCREENSHOT_DELAY:-3}"
import -window root "$shot"
echo "Screenshot of the Velkora window: $shot"
if [[ -n "${VELKORA_KEEP_RUNNING:-}" ]]; then wait "$pid"; exit; fi
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" || true
