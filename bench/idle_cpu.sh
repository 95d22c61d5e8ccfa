#!/usr/bin/env bash
# CPU time of the whole program (all its threads) while a parser is installed
# and no MIDI flows: print_parser on the JACK backend (whose process callback
# runs every period) and on the virtual loopback. Target: under 1% of a core.
# Beside it, the same measure of jack_midi_dump, a bare JACK client that is
# woken every period as Zindo's callback is: what any JACK client costs on
# this machine. The time is each thread's own run time from the scheduler
# (/proc/PID/task/*/schedstat, in nanoseconds), not the 10 ms ticks of
# /proc/PID/stat, which a callback waking 750 times a second fools.
#   bench/idle_cpu.sh [BUILD_DIR] [SECONDS, default 20]
set -uo pipefail
source "$(dirname "$0")/jack_common.sh"
seconds=${2:-20}

run_ns() {  # the run time of every thread of PID so far
  cat /proc/"$1"/task/*/schedstat 2> /dev/null | awk '{ s += $1 } END { printf "%d", s }'
}
report() {  # report LABEL NS_BEFORE NS_AFTER
  awk -v a="$2" -v b="$3" -v s="$seconds" -v l="$1" 'BEGIN {
    pct = 100 * (b - a) / 1e9 / s
    printf "%-34s %.3f%% of a core (%.3f s of CPU in %d s): %s\n", l, pct, (b - a) / 1e9, s, pct < 1 ? "met" : "MISSED" }'
}

measure() {  # measure LABEL INPUT OUTPUT ENV...
  local label=$1 in=$2 out=$3
  shift 3
  start_zindo "$in" "$out" "$@"
  choose print_parser
  sleep 1
  local a b
  a=$(run_ns "$zindo_pid")
  sleep "$seconds"
  b=$(run_ns "$zindo_pid")
  stop_zindo
  report "$label" "$a" "$b"
}

echo "print_parser installed, no MIDI, $seconds s each (target: under 1% of a core)"
measure "JACK (period $period_ms ms)" "Pelkwin:in" "Pelkwin:out" ZINDO_MIDI=jack
measure "virtual loopback" "virtual" "virtual" ZINDO_MIDI=virtual
if command -v jack_midi_dump > /dev/null; then
  jack_midi_dump > /dev/null 2>&1 &
  dump=$!
  sleep 1
  a=$(run_ns "$dump")
  sleep "$seconds"
  b=$(run_ns "$dump")
  kill "$dump" 2> /dev/null
  wait "$dump" 2> /dev/null
  report "jack_midi_dump (bare JACK client)" "$a" "$b"
fi
