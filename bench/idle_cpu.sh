#!/usr/bin/env bash
# CPU time of the whole program (all its threads) while a parser is installed
# and no MIDI flows: print_parser on the JACK backend (whose process callback
# runs every period) and on the virtual loopback. Target: under 1% of a core.
#   bench/idle_cpu.sh [BUILD_DIR] [SECONDS, default 20]
set -uo pipefail
source "$(dirname "$0")/jack_common.sh"
seconds=${2:-20}
tick=$(getconf CLK_TCK)

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

measure() {  # measure LABEL INPUT OUTPUT ENV...
  local label=$1 in=$2 out=$3
  shift 3
  start_zindo "$in" "$out" "$@"
  choose print_parser
  sleep 1
  local a b
  a=$(cpu_ticks "$zindo_pid")
  sleep "$seconds"
  b=$(cpu_ticks "$zindo_pid")
  stop_zindo
  awk -v a="$a" -v b="$b" -v t="$tick" -v s="$seconds" -v l="$label" 'BEGIN {
    pct = 100 * (b - a) / t / s
    printf "%-28s %.3f%% of a core (%.2f s of CPU in %d s): %s\n", l, pct, (b - a) / t, s, pct < 1 ? "met" : "MISSED" }'
}

echo "print_parser installed, no MIDI, $seconds s each (target: under 1% of a core)"
measure "JACK (period $period_ms ms)" "Pelkwin:in" "Pelkwin:out" ZINDO_MIDI=jack
measure "virtual loopback" "virtual" "virtual" ZINDO_MIDI=virtual
