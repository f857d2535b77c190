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
# The bundled page tells its server when it has loaded; an error page never does, so the wait
# is bounded.
page_loaded() {
  { exec 3<>/dev/tcp/127.0.0.1/3000; } 2>/dev/null || return 1
  printf 'GET /api/loaded HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nConnection: close\r\n\r\n' >&3
  local reply; reply=$(timeout 2 cat <&3); exec 3<&-
  [[ $reply == *'"loadedAt":'[0-9]* ]]
}
for _ in $(seq 150); do
  page_loaded && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
sleep 1  # let it paint
import -window root "$shot"
echo "Screenshot of the Velkora window: $shot"
if [[ -n "${VELKORA_KEEP_RUNNING:-}" ]]; then wait "$pid"; exit; fi
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" || true
