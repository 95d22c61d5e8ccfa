#!/usr/bin/env bash
# Timing of generated MIDI: BlurpParser's note-ons as zindo_peer records them
# (frame-exact) against the ideal grid of its bursts, one a second, notes 25 ms
# apart; and each release against its note-on plus 250 ms. The grid is anchored
# at the first note-on and the constant latency (the median deviation) taken
# out, so the figures are jitter and drift.
# Target: p99 deviation within one JACK period plus 1 ms.
#   bench/blurp_timing.sh [BUILD_DIR] [SECONDS, default 30]
set -uo pipefail
source "$(dirname "$0")/jack_common.sh"
seconds=${2:-30}

"$peer" -n zb_rec -u -w -t $((seconds * 1000 + 600)) > "$work/rec.txt" 2> "$work/rec.err" &
peer_pid=$!
for _ in $(seq 1 50); do grep -q ready "$work/rec.err" && break; sleep 0.1; done
start_zindo nothing zb_rec:in
choose BlurpParser
wait "$peer_pid"
stop_zindo

# Note-ons (velocity 64) in order: burst b = i / 13, note k = i % 13.
awk '$2 == "90" && $4 == "40" { t[n++] = $1 } END {
       bursts = int(n / 13)
       for (i = 0; i < 13 * bursts; i++) printf "%.3f\n", t[i] - (t[0] + 1000 * int(i / 13) + 25 * (i % 13)) }' \
  "$work/rec.txt" > "$work/dev.raw"
median=$(percentiles < "$work/dev.raw" | awk '{ print $1 }')
awk -v m="$median" '{ d = $1 - m; print (d < 0 ? -d : d) }' "$work/dev.raw" > "$work/dev.abs"
read -r p50 p99 max n < <(percentiles < "$work/dev.abs")
last=$(tail -n 1 "$work/dev.raw")
# Releases: the first velocity-0 note-on of the key after each note-on.
awk '$2 == "90" && $4 == "40" { on[$3] = $1 } $2 == "90" && $4 == "00" && ($3 in on) {
       d = $1 - on[$3] - 250; print (d < 0 ? -d : d); delete on[$3] }' "$work/rec.txt" > "$work/rel.abs"
read -r r50 r99 rmax rn < <(percentiles < "$work/rel.abs")

echo "JACK dummy server, period ${period_frames:-?} frames at ${rate:-?} Hz = $period_ms ms"
echo "BlurpParser note-ons: $n over $((n / 13)) bursts; constant latency $median ms taken out"
echo "  |deviation| from the grid: median $p50 ms, p99 $p99 ms, max $max ms; last note $last ms off (drift)"
echo "  releases vs note-on + 250 ms: median $r50 ms, p99 $r99 ms, max $rmax ms over $rn"
verdict=$(awk -v p="$p99" -v t="$period_ms" 'BEGIN { print (p <= t + 1) ? "met" : "MISSED" }')
echo "target (p99 <= $period_ms + 1 ms): $verdict"
