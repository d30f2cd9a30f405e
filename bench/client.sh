#!/usr/bin/env bash
# The client against its floors, as one table, every figure next to a floor
# measured in the same run against nginx on loopback:
#   - transcript polls of the main window (bench/ui/bench_poll) next to the
#     bare transfer of the same reply, or the bare transfer plus setPlainText;
#   - the memory of the client idle in a joined room (bench/ui/drive_quillo)
#     next to a bare Qt window, and after showing a 10 MB transcript next to a
#     bare QPlainTextEdit holding it (bench/ui/bare_window): resident,
#     proportional and private memory from /proc/PID/smaps_rollup;
#   - the worst case of the transcript view's layout (bench/ui/bench_layout):
#     the time to show, and the peak resident memory, of a 64 MiB transcript
#     of one line, of 100-byte lines, of 16 KiB lines (the longest the view
#     shows whole) and of 64 KiB lines, each in a fresh
#     process, next to the same transfer plus a bare QPlainTextEdit given the
#     same text. A bare run that has not shown the text after 30 s (or grows
#     past 3 GiB) is stopped, and its row says so;
#   - the start-up of `quillo`, from the exec to its window's first paint,
#     next to a bare Qt window (bench/ui/bare_window), each run in turn with
#     QUILLO_STARTUP_PROBE set: a fresh process that prints the monotonic
#     clock at its first paint and ends; and the CPU time of those runs,
#     which a busy machine stretches less than the wall clock, and how many
#     shared objects each has loaded by its first paint (bench/ui/startup.py),
#     in an X server of their own (Xvfb) and on Qt's offscreen platform.
# Times are medians of TRIALS alternating trials after 3 warm-ups (fewer for
# the slow changed polls); a poll's ratio is the median of each trial's poll
# over the floor measured beside it. Memory figures are the medians of
# MEMORY_TRIALS runs of each program after one warm-up run; layout figures
# the medians of LAYOUT_TRIALS runs of each (one run of a bare view that is
# stopped).
# Start-up figures are the medians of STARTUP_TRIALS alternating runs after 3
# warm-ups, with the median of per-trial ratios.
# Usage: bash bench/client.sh [TRIALS [MEMORY_TRIALS [LAYOUT_TRIALS [STARTUP_TRIALS]]]]   (after scripts/build.sh)
# PARTS="polls memory layout startup" (the default) picks the parts to run.
# BEFORE=FOLDER (the bin folder of another build, e.g. of the commit before a
# change) adds that build's layout rows, its runs alternating with this
# build's, so that a change of the view is measured against its past in one
# run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh bench
PATH=$PATH:/usr/sbin  # nginx lives there, off an ordinary user's PATH
trials=${1:-21}
memory_trials=${2:-5}
layout_trials=${3:-5}
startup_trials=${4:-21}
parts=" ${PARTS:-polls memory layout startup} "
wants() { [[ $parts == *" $1 "* ]]; }
bin=${BIN:-build/bin}
export QT_QPA_PLATFORM=offscreen
work=$(mktemp -d)
mkdir "$work/www"

# No validators: every poll gets the whole transcript, as from a server that
# sends none.
source tests/harness/nginx.sh
private_nginx "$work/nginx" "$work/www" --http "sendfile on; etag off; if_modified_since off;"
port=$nginx_port
program_pid=
# Every step may fail here without stopping the rest: a killed program's
# status would otherwise end the script with nginx still running.
cleanup() {
  if [ -n "$program_pid" ]; then
    kill "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
  fi
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT
server=127.0.0.1:$port

rows=$work/rows
: >"$rows"
if wants polls; then
echo "polls: $trials trials a row..." >&2
"$bin/bench_poll" "$work/www" "$server" "$trials" >>"$rows"
fi

if wants memory; then
# Memory: a quiet room of a few lines and a room of 10 MB.
transcript() {
  awk -v size="$1" 'BEGIN {
    for (i = 0; n < size; i++) {
      line = sprintf("<Guest%d> a line of the transcript, said in the room\r\n", i % 10000)
      printf "%s", line
      n += length(line)
    } }'
}
printf 'quiet\r\ntenmb\r\n' >"$work/www/rooms.txt"
transcript 2000 >"$work/www/quiet.txt"
transcript 10485760 >"$work/www/tenmb.txt"

# Runs PROGRAM ARGS... until it prints "ready", lets it settle, and appends
# its resident, proportional and private memory in KiB to the file $out.
out=
measure() {
  "$@" >"$work/said" 2>"$work/errors" &
  program_pid=$!
  for _ in $(seq 3600); do
    grep -q ready "$work/said" && break
    kill -0 "$program_pid" 2>/dev/null || break
    sleep 0.05
  done
  if ! grep -q ready "$work/said"; then
    if kill -0 "$program_pid" 2>/dev/null; then
      echo "$* is not ready after 3 minutes:" >&2
    else
      wait "$program_pid" && status=0 || status=$?
      echo "$* ended with status $status before it was ready:" >&2
    fi
    cat "$work/errors" >&2
    exit 1
  fi
  sleep 1
  awk '/^Rss:/ { rss = $2 } /^Pss:/ { pss = $2 } /^Private_(Clean|Dirty):/ { own += $2 }
       /^Private_Dirty:/ { dirty = $2 } END { print rss, pss, own, dirty }' "/proc/$program_pid/smaps_rollup" >>"$out"
  kill "$program_pid"
  wait "$program_pid" 2>/dev/null || true
  program_pid=
}
echo "memory: $memory_trials runs of each program..." >&2
# The kernel counts the page cache of a file written and not yet on disk as
# dirty, so a program linked a moment ago shows its own code as private
# dirty memory (half a MiB for drive_quillo).
sync "$bin/drive_quillo" "$bin/bare_window"
for trial in $(seq 0 "$memory_trials"); do
  # The first run of each only warms the caches.
  suffix=$([ "$trial" -eq 0 ] && echo warm || echo m)
  out=$work/client-idle.$suffix measure "$bin/drive_quillo" "$server" quiet
  out=$work/bare-idle.$suffix measure "$bin/bare_window"
  out=$work/client-10mb.$suffix measure "$bin/drive_quillo" "$server" tenmb
  out=$work/bare-10mb.$suffix measure "$bin/bare_window" "$work/www/tenmb.txt"
done
# median FILE COLUMN, in MiB
median() { awk -v c="$2" '{ print $c / 1024 }' "$1" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
memory_row() {
  local what=$1 client=$2 floor=$3 column=$4 target=$5
  printf '%s\t%s\t%s\tMiB\t%s\n' "$what" "$(median "$work/$client.m" "$column")" \
    "$(median "$work/$floor.m" "$column")" "$target" >>"$rows"
}
# Private memory counts the clean pages of libraries that no other process
# happens to map at that moment, which swings by 10 MiB with what else runs
# (another Qt program, another client); its dirty part is what the process
# alone holds, whatever else runs, and carries the target.
memory_row "idle in a room, resident (floor: bare window)" client-idle bare-idle 1 -
memory_row "idle in a room, proportional" client-idle bare-idle 2 -
memory_row "idle in a room, private" client-idle bare-idle 3 -
memory_row "idle in a room, private dirty" client-idle bare-idle 4 +2
memory_row "10 MB shown, resident (floor: bare QPlainTextEdit)" client-10mb bare-10mb 1 -
memory_row "10 MB shown, proportional" client-10mb bare-10mb 2 -
memory_row "10 MB shown, private" client-10mb bare-10mb 3 1.10
memory_row "10 MB shown, private dirty" client-10mb bare-10mb 4 -
fi

if wants layout; then
# Layout: 64 MiB, the most a transfer takes, in three shapes.
printf 'oneline\r\nshort\r\nwhole\r\nlong\r\n' >"$work/www/rooms.txt"
python3 - "$work/www" <<'PY'
import os, sys
size = 64 << 20
www = sys.argv[1]
with open(os.path.join(www, "oneline.txt"), "wb") as f:
    f.write(b"z" * size)
line = b"<Guest1> " + b"a" * 89 + b"\r\n"
with open(os.path.join(www, "short.txt"), "wb") as f:
    f.write(line * (size // len(line)) + b"b" * (size % len(line)))
with open(os.path.join(www, "whole.txt"), "wb") as f:
    f.write((b"w" * (16384 - 2) + b"\r\n") * (size // 16384))
with open(os.path.join(www, "long.txt"), "wb") as f:
    f.write((b"y" * (65536 - 2) + b"\r\n") * (size // 65536))
PY
echo "layout: $layout_trials runs of each program and transcript..." >&2
# layout_runs MODE ROOM RUNS: one "TIME_MS PEAK_MIB" line a run, or "gave-up PEAK_MIB".
layout_runs() {
  for _ in $(seq "$3"); do
    "$bin/bench_layout" "$1" "$server" "$2" 30 3072 | tail -1
  done
}
median_of() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
for room in oneline short whole long; do
  : >"$work/layout-client-$room"
  : >"$work/layout-before-$room"
  for trial in $(seq "$layout_trials"); do
    # Each goes first in every other trial, so that neither always runs
    # right after the other.
    if [ -n "${BEFORE:-}" ] && [ $((trial % 2)) = 0 ]; then
      "$BEFORE/bench_layout" client "$server" "$room" 30 3072 | tail -1 >>"$work/layout-before-$room"
    fi
    layout_runs client "$room" 1 >>"$work/layout-client-$room"
    if [ -n "${BEFORE:-}" ] && [ $((trial % 2)) = 1 ]; then
      "$BEFORE/bench_layout" client "$server" "$room" 30 3072 | tail -1 >>"$work/layout-before-$room"
    fi
  done
  bare_runs=$layout_trials
  # A view that lays out one line of 64 MiB does not finish: one run shows it.
  [ "$room" = oneline ] && bare_runs=1
  layout_runs bare "$room" "$bare_runs" >"$work/layout-bare-$room"
done
layout_row() {
  local room=$1 what=$2 field=$3 unit=$4 program=${5:-client}
  local client floor
  client=$(awk -v f="$field" '{ print $f }' "$work/layout-$program-$room" | median_of)
  if grep -q gave-up "$work/layout-bare-$room"; then
    # The time row says the floor never finished; the memory row gives the
    # peak reached by then.
    [ "$field" = 1 ] && floor=">30000" || floor=">$(awk '{ print $2 }' "$work/layout-bare-$room" | median_of)"
  else
    floor=$(awk -v f="$field" '{ print $f }' "$work/layout-bare-$room" | median_of)
  fi
  printf '%s\t%s\t%s\t%s\t-\n' "$what" "$client" "$floor" "$unit" >>"$rows"
}
layout_row oneline "show 64 MiB, one line (floor: bare QPlainTextEdit)" 1 ms
layout_row oneline "show 64 MiB, one line: peak resident" 2 MiB
layout_row short "show 64 MiB, 100-byte lines" 1 ms
layout_row short "show 64 MiB, 100-byte lines: peak resident" 2 MiB
layout_row whole "show 64 MiB, 16 KiB lines" 1 ms
layout_row whole "show 64 MiB, 16 KiB lines: peak resident" 2 MiB
layout_row long "show 64 MiB, 64 KiB lines" 1 ms
layout_row long "show 64 MiB, 64 KiB lines: peak resident" 2 MiB
if [ -n "${BEFORE:-}" ]; then
  layout_row oneline "show 64 MiB, one line: BEFORE's client" 1 ms before
  layout_row short "show 64 MiB, 100-byte lines: BEFORE's client" 1 ms before
  layout_row whole "show 64 MiB, 16 KiB lines: BEFORE's client" 1 ms before
  layout_row long "show 64 MiB, 64 KiB lines: BEFORE's client" 1 ms before
fi
fi

if wants startup; then
echo "startup: $startup_trials runs of each program, in an X server and offscreen..." >&2
# A settings folder of its own, so that no setting of the user's changes
# what the window does at start.
mkdir "$work/config"
# The bound is on a window shown by an X server, as a person starts the
# client. Offscreen, neither program has a display to talk to, which leaves
# what the client does beyond the bare window (choosing and loading its
# fonts, making its controls) a larger share of a shorter start.
XDG_CONFIG_HOME=$work/config QT_QPA_PLATFORM=xcb python3 tests/e2e/with_xvfb.py \
  python3 bench/ui/startup.py "$bin/quillo" "$bin/bare_window" "$startup_trials" "X server" 1.5 >>"$rows"
XDG_CONFIG_HOME=$work/config python3 bench/ui/startup.py \
  "$bin/quillo" "$bin/bare_window" "$startup_trials" offscreen - >>"$rows"
fi

printf "Client against its floors: medians of %d trials (a poll's ratio: the median of its\nper-trial ratios), memory: medians of %d runs, layout: medians of %d runs,\nstart-up: medians of %d runs; load average %s\n" \
  "$trials" "$memory_trials" "$layout_trials" "$startup_trials" "$(cut -d' ' -f1-3 /proc/loadavg)"
awk -F '\t' '
  BEGIN { printf "%-52s %10s %10s %6s %10s %7s\n", "", "client", "floor", "ratio", "more", "target" }
  {
    # A sixth field is the median of per-trial ratios, steadier than the
    # ratio of the medians.
    # A floor that never finished ("> limit") has no ratio.
    if ($3 ~ /^>/) {
      printf "%-52s %7.2f %-2s %10s %-2s %6s %7s %-2s %7s\n", $1, $2, $4, $3, $4, "-", "-", "", $5
      next
    }
    ratio = $6 != "" ? $6 : $2 / $3; more = $2 - $3
    verdict = ""
    if ($5 ~ /^\+/) verdict = (more <= substr($5, 2) + 0) ? "met" : "NOT MET"
    else if ($5 != "-") verdict = (ratio <= $5 + 0) ? "met" : "NOT MET"
    printf "%-52s %7.2f %-2s %7.2f %-2s %6.2f %+7.2f %-2s %7s %s\n", $1, $2, $4, $3, $4, ratio, more, $4, $5, verdict
  }' "$rows"
