#!/usr/bin/env bash
# Whole-program start-up: wall time from exec to the first finished load of the server's page
# in the main window, and peak RSS of the UI process and of its web-view processes. The same
# figures for Debian's chromium in app mode against the same server, for comparison.
# Usage: bash bench/startup.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-5}
app=$build/Velkora.app/Contents/MacOS/velkora
server=$build/Velkora.app/Contents/Resources/standalone/server.js
[[ -x $app ]] || { echo "build the application first ($app)"; exit 1; }
command -v chromium >/dev/null || { apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y chromium >/dev/null; }

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
Xvfb :77 -screen 0 1440x960x24 -nolisten tcp >/dev/null 2>&1 &
sleep 1
export DISPLAY=:77 WEBKIT_DISABLE_DMABUF_RENDERER=1 NO_AT_BRIDGE=1

now_ms() { date +%s%3N; }
loaded_at() { curl -s http://127.0.0.1:3000/api/loaded 2>/dev/null | sed -n 's/.*"loadedAt":\([0-9]*\).*/\1/p'; }
wait_loaded() {
  for _ in $(seq 600); do
    local t; t=$(loaded_at); [[ -n $t ]] && { echo "$t"; return; }; sleep 0.05
  done
  echo "never loaded" >&2; return 1
}
# Peak RSS (kB) of a process, and the sum over its descendants except node (the server).
peak_self() { awk '/VmHWM/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
descendants() { local c; for c in $(ps -o pid= --ppid "$1"); do echo "$c"; descendants "$c"; done; }
peak_children() {
  local sum=0 p
  for p in $(descendants "$1"); do
    [[ $(ps -o comm= -p "$p" 2>/dev/null) == node ]] && continue
    sum=$((sum + $(peak_self "$p")))
  done
  echo $sum
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

command -v curl >/dev/null || { DEBIAN_FRONTEND=noninteractive apt-get install -y curl >/dev/null; }

for i in $(seq "$runs"); do
  home=$work/home-$i; mkdir -p "$home"
  start=$(now_ms)
  HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache "$app" 2>/dev/null &
  pid=$!
  t=$(wait_loaded); sleep 1
  echo "$((t - start)) $(peak_self $pid) $(peak_children $pid)" >> "$work/velkora"
  kill -TERM $pid; wait $pid 2>/dev/null || true
  sleep 0.5

  PORT=3000 HOSTNAME=127.0.0.1 node "$server" & srv=$!
  for _ in $(seq 100); do curl -s http://127.0.0.1:3000/api/health >/dev/null && break; sleep 0.05; done
  start=$(now_ms)
  chromium --app=http://127.0.0.1:3000 --user-data-dir="$work/chromium-$i" --no-sandbox --disable-gpu \
    --no-first-run --disable-background-networking --disable-component-update --disable-sync \
    --disable-quic >/dev/null 2>&1 &
  cpid=$!
  t=$(wait_loaded); sleep 1
  echo "$((t - start)) $(peak_self $cpid) $(peak_children $cpid)" >> "$work/chromium"
  kill -TERM $cpid; wait $cpid 2>/dev/null || true
  kill $srv; wait $srv 2>/dev/null || true
  sleep 0.5
done

report() {
  printf '%-10s start-up %5s ms   UI process peak RSS %4s MB   web-view processes peak RSS %4s MB\n' "$1" \
    "$(cut -d' ' -f1 "$work/$2" | median)" "$(( $(cut -d' ' -f2 "$work/$2" | median) / 1024 ))" \
    "$(( $(cut -d' ' -f3 "$work/$2" | median) / 1024 ))"
}
echo "median of $runs runs"
report velkora velkora
report chromium chromium
