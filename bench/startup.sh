#!/usr/bin/env bash
# Whole-program start-up and idle cost as the user meets them, for three programs showing the same
# page: the application (which also starts and proves its own server), Debian's chromium in app
# mode and a bare GTK + WebKitGTK window (bench/bare_webview.c), both against a server already
# running. The application runs twice: with the bundle's server, and with the same server made to
# need 1 s before it listens ("slow", in a copy of the bundle); that server also runs alone, to
# time its own spawn -> listening. Per run and program:
#   load      exec -> the page's load event (the page reports it to its server)
#   screen    exec -> the page's background colour on screen (bench/onscreen.c polls the X screen)
#   ui        peak RSS of the UI process
#   tree      sum of the peak RSS of every process of the program but the node server
#   pss       the same processes' proportional set size at the end (shared pages counted once)
#   cpu       CPU used by those processes over $VELKORA_IDLE_SECONDS (20) s of idling on the page,
#             in % of one core, after 2 s to settle
# and for the application, each run's timeline (exec = 0, as seen by its server):
#   spawn     the server process starts (node's own time origin)
#   ready     the server answers the health request that carries the launch token
#   page      the page's request reaches the server
#   load, screen as above
# Every program starts in a fresh home (chromium with a fresh profile), as at a first launch.
# Runs are interleaved; the report gives medians, the application/chromium ratios and the two
# start-up goals, and with VELKORA_BENCH_RAW=1 every run's figures too. VELKORA_IDLE_SECONDS=0
# skips the idle measurement.
# It sets no WEBKIT_* variable and clears inherited ones: it measures the programs' own defaults.
# Uses $DISPLAY when set (GTK and chromium are put on its X server), else a private Xvfb.
# Usage: bash bench/startup.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-5}
idle=${VELKORA_IDLE_SECONDS:-20}
app=$build/Velkora.app/Contents/MacOS/velkora
server=$build/Velkora.app/Contents/Resources/standalone/server.js
url=http://127.0.0.1:3000/
colour=0b1220  # the demo page's background
[[ -x $app ]] || { echo "build the application first ($app)"; exit 1; }
install_missing() {
  command -v "$1" >/dev/null && return
  apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$2" >/dev/null
}
install_missing chromium chromium
install_missing curl curl

work=$(mktemp -d)
cleanup() {
  local p
  for p in $(jobs -p); do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cc -O2 -o "$work/onscreen" bench/onscreen.c $(pkg-config --cflags --libs x11)
cc -O2 -o "$work/bare_webview" bench/bare_webview.c $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)

# The slow server's bundle: the executable finds its resources from its own path.
slow=$work/slow/Velkora.app/Contents
mkdir -p "$slow/MacOS" "$slow/Resources/standalone"
cp "$app" "$slow/MacOS/velkora"
cp "$build/Velkora.app/Contents/Resources/node" "$slow/Resources/node"
cp "$build/Velkora.app/Contents/Resources/standalone/"{template.db,qel-public.env,server.js} "$slow/Resources/standalone/"
mv "$slow/Resources/standalone/server.js" "$slow/Resources/standalone/app.js"
cat >"$slow/Resources/standalone/server.js" <<'EOF'
'use strict';
// The bundle's server, needing 1 s before it listens, as a framework's server may.
setTimeout(() => require('./app.js'), 1000);
EOF


times() { curl -s --max-time 1 "${url}api/loaded" 2>/dev/null || true; }
# time_of JSON KEY: a time the server noted, or nothing.
time_of() { sed -n "s/.*\"$2\":\([0-9]*\).*/\1/p" <<<"$1"; }
loaded_at() { time_of "$(times)" loadedAt; }
page_loaded() { [[ -n $(loaded_at) ]]; }
port_free() { ! curl -s --max-time 1 -o /dev/null "$url" 2>/dev/null; }
wait_until() {  # wait_until TIMEOUT_S command...: polls every 20 ms
  local end=$((SECONDS + $1)); shift
  until "$@"; do ((SECONDS < end)) || return 1; sleep 0.02; done
}
# The program's processes: its session, without the node server.
procs() { ps -o pid=,comm= -s "$1" 2>/dev/null | awk '$2 != "node" {print $1}'; }
rss_peak_kb() { awk '/^VmHWM/ {v = $2} END {print v + 0}' "/proc/$1/status" 2>/dev/null || echo 0; }
pss_kb() { awk '/^Pss:/ {v = $2} END {print v + 0}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
cpu_ticks() {  # utime + stime; the fields after the command name, which may hold blanks
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  awk '{print $12 + $13}' <<<"${stat##*) }"
}
median() { sort -n | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print "-"}'; }

for v in $(compgen -e | grep '^WEBKIT_' || true); do
  echo "note: ignoring $v from the environment"
  unset "$v"
done
if [[ -z ${DISPLAY:-} ]]; then
  Xvfb -displayfd 3 -screen 0 1440x960x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  wait_until 15 grep -q . "$work/display" || { echo "Xvfb did not start"; exit 1; }
  export DISPLAY=:$(head -1 "$work/display")
fi
# The probe reads X pixels, so every program draws on X even under a Wayland session.
export GDK_BACKEND=x11
if [[ -z ${DBUS_SESSION_BUS_ADDRESS:-} ]]; then
  # No session bus: keep GLib from autolaunching one per run, as the end-to-end tests do.
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus NO_AT_BRIDGE=1
fi
read -r screen_w screen_h < <(xdpyinfo | awk '/dimensions:/ {split($2, d, "x"); print d[1], d[2]}')
hz=$(getconf CLK_TCK)

# measure NAME COMMAND...: one run of one program; appends a line of figures to $work/NAME.
measure() {
  local name=$1; shift
  local out=$work/probe-$name-$run.out home=$work/home-$name-$run
  mkdir -p "$home"/{data,cache,config}
  HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_CONFIG_HOME=$home/config \
    "$work/onscreen" "$colour" 30000 -- "$@" >"$out" 2>"$work/probe.err" &
  local probe=$!
  if ! wait_until 30 grep -q '^start ' "$out"; then
    echo "$name run $run: the probe did not start ($(cat "$work/probe.err"))"
    kill -KILL "$probe" 2>/dev/null || true
    wait "$probe" 2>/dev/null || true
    return
  fi
  local pid start shown loaded
  pid=$(awk '/^pid/ {print $2}' "$out")
  start=$(awk '/^start/ {print $2}' "$out")
  wait_until 40 grep -q '^onscreen ' "$out" || true
  shown=$(awk '/^onscreen/ {print $2}' "$out")
  loaded=""
  wait_until 30 page_loaded || true
  local json
  json=$(times)
  loaded=$(time_of "$json" loadedAt)
  if [[ ! $shown =~ ^[0-9]+$ || -z $loaded ]]; then
    echo "$name run $run: page not shown ($shown) or not loaded"
  else
    if [[ $name == velkora* ]]; then
      local spawn ready page
      spawn=$(time_of "$json" spawnedAt) ready=$(time_of "$json" readyAt) page=$(time_of "$json" pageAt)
      echo "$((spawn - start)) $((ready - start)) $((page - start)) $((loaded - start)) $((shown - start))" \
        >>"$work/$name.timeline"
      printf '%-13s run %d: spawn %5d  ready %5d  page %5d  load %5d  screen %5d ms\n' "$name" "$run" \
        "$((spawn - start))" "$((ready - start))" "$((page - start))" "$((loaded - start))" "$((shown - start))"
    fi
    local p ticks=0
    if ((idle > 0)); then
      sleep 2
      local -A before=()
      for p in $(procs "$pid"); do before[$p]=$(cpu_ticks "$p"); done
      sleep "$idle"
      for p in $(procs "$pid"); do ticks=$((ticks + $(cpu_ticks "$p") - ${before[$p]:-0})); done
    fi
    local peak=0 pss=0
    for p in $(procs "$pid"); do
      peak=$((peak + $(rss_peak_kb "$p")))
      pss=$((pss + $(pss_kb "$p")))
    done
    echo "$((loaded - start)) $((shown - start)) $(rss_peak_kb "$pid") $peak $pss" \
      "$(awk -v t="$ticks" -v hz="$hz" -v s="$idle" 'BEGIN {if (s > 0) printf "%.1f", 100 * t / hz / s; else print "-"}')" \
      >>"$work/$name"
  fi
  kill -TERM "$pid" 2>/dev/null || true
  wait_until 20 bash -c "! kill -0 $probe 2>/dev/null" || kill -KILL "$pid" 2>/dev/null || true
  wait "$probe" 2>/dev/null || true
  for p in $(ps -o pid= -s "$pid" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
}

with_server() {  # with_server NAME COMMAND...: the same measurement against a server started first
  PORT=3000 HOSTNAME=127.0.0.1 node "$server" >/dev/null 2>&1 &
  local srv=$!
  wait_until 10 curl -s --max-time 1 -o /dev/null "${url}api/health"
  measure "$@"
  kill "$srv"; wait "$srv" 2>/dev/null || true
}

# The slow server alone: its own spawn -> listening.
slow_alone() {
  PORT=3000 HOSTNAME=127.0.0.1 "$slow/Resources/node" "$slow/Resources/standalone/server.js" >/dev/null 2>&1 &
  local srv=$! json
  wait_until 20 curl -s --max-time 1 -o /dev/null "${url}api/health" || true
  json=$(times)
  kill "$srv"; wait "$srv" 2>/dev/null || true
  local spawn listening
  spawn=$(time_of "$json" spawnedAt) listening=$(time_of "$json" listeningAt)
  if [[ -n $spawn && -n $listening ]]; then
    echo "$((listening - spawn))" >>"$work/slow-alone"
  else
    echo "slow server alone, run $run: no timeline"
  fi
}

win_x=$(((screen_w - 1280) / 2)) win_y=$(((screen_h - 860) / 2))
for run in $(seq "$runs"); do
  wait_until 20 port_free || { echo "127.0.0.1:3000 is taken"; exit 1; }
  measure velkora "$app"
  wait_until 20 port_free || { echo "the application left its server behind"; exit 1; }
  measure velkora-slow "$slow/MacOS/velkora"
  wait_until 20 port_free || { echo "the application left its server behind"; exit 1; }
  slow_alone
  wait_until 20 port_free || { echo "the slow server did not end"; exit 1; }
  with_server chromium chromium --app="$url" --user-data-dir="$work/chromium-$run" \
    --window-size=1280,860 --window-position="$win_x,$win_y" --ozone-platform=x11 --no-sandbox \
    --disable-gpu --disable-quic --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync
  with_server bare "$work/bare_webview" "$url"
done

column() { cut -d' ' -f"$2" "$work/$1" 2>/dev/null | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a ~ /^[0-9.]+$/ && b + 0 > 0) printf "%.2f", a / b; else print "-"}'; }
mib() { awk -v k="$1" 'BEGIN {if (k ~ /^[0-9]+$/) printf "%d", k / 1024; else print "-"}'; }
echo "medians of $runs interleaved runs on $DISPLAY (${screen_w}x${screen_h}); load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-13s %8s %9s %8s %9s %9s %7s  %s\n' program "load ms" "screen ms" "ui MiB" "tree MiB" "pss MiB" "cpu %" runs
for name in velkora velkora-slow chromium bare; do
  printf '%-13s %8s %9s %8s %9s %9s %7s  %s\n' "$name" "$(column "$name" 1)" "$(column "$name" 2)" \
    "$(mib "$(column "$name" 3)")" "$(mib "$(column "$name" 4)")" "$(mib "$(column "$name" 5)")" \
    "$(column "$name" 6)" "$(wc -l <"$work/$name" 2>/dev/null || echo 0)"
done
printf '%-13s %8s %9s %8s %9s %9s\n' "ratio" "$(ratio "$(column velkora 1)" "$(column chromium 1)")" \
  "$(ratio "$(column velkora 2)" "$(column chromium 2)")" "$(ratio "$(column velkora 3)" "$(column chromium 3)")" \
  "$(ratio "$(column velkora 4)" "$(column chromium 4)")" "$(ratio "$(column velkora 5)" "$(column chromium 5)")"
echo "(ratio: velkora / chromium)"
echo "timeline medians, ms after exec: spawn ready page load screen"
for name in velkora velkora-slow; do
  printf '%-13s %6s %6s %6s %6s %6s\n' "$name" "$(column "$name.timeline" 1)" "$(column "$name.timeline" 2)" \
    "$(column "$name.timeline" 3)" "$(column "$name.timeline" 4)" "$(column "$name.timeline" 5)"
done
alone=$(median <"$work/slow-alone" 2>/dev/null || echo -)
echo "slow server alone, spawn -> listening: $alone ms ($(wc -l <"$work/slow-alone" 2>/dev/null || echo 0) runs)"
goal1=$(ratio "$(column velkora 2)" "$(column chromium 2)")
goal2=$(awk -v a="$(column velkora-slow 2)" -v s="$alone" -v c="$(column chromium 2)" \
  'BEGIN {if (a ~ /^[0-9]+$/ && s ~ /^[0-9]+$/ && c ~ /^[0-9]+$/) printf "%.2f", a / (s + c); else print "-"}')
echo "goal, small server: velkora screen / chromium screen = $goal1 (<= 1.00)"
echo "goal, slow server: velkora-slow screen / (slow alone + chromium screen) = $goal2 (<= 0.85)"
if [[ -n ${VELKORA_BENCH_RAW:-} ]]; then
  for name in velkora velkora-slow chromium bare; do echo "== $name: load screen ui_kb tree_kb pss_kb cpu%"; cat "$work/$name" 2>/dev/null || true; done
fi
