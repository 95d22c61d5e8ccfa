#!/usr/bin/env bash
# Round trip through a JACK dummy server, in one run on one server and period:
# jack_midi_latency_test through zindo_peer in echo mode (JACK's own figure,
# frame-exact), then LatencyParser and PingParser through the same echo, as a
# user measures it: LatencyParser from each probe's leave time to its answer's
# arrival stamp (µs), PingParser in demimilliseconds of the program's clock.
# Targets: LatencyParser's mean within 0.02 ms of jack_midi_latency_test's
# average; PingParser's median at most one period above it.
#   bench/jack_round_trip.sh [BUILD_DIR] [SECONDS of each parser, default 40]
# The period is the server's: ZINDO_JACK_PERIOD with a JACK_DEFAULT_SERVER of
# the caller's own starts one at that period.
set -uo pipefail
source "$(dirname "$0")/jack_common.sh"
seconds=${2:-40}

"$peer" -n zb_echo -e -t $((seconds * 2000 + 30000)) > /dev/null 2> "$work/echo.err" &
for _ in $(seq 1 50); do grep -q ready "$work/echo.err" && break; sleep 0.1; done

latency_test zb_echo:in zb_echo:out
latency_round_trips "$seconds" zb_echo:out zb_echo:in
ping_round_trips "$seconds" zb_echo:out zb_echo:in

echo "JACK dummy server, period ${period_frames:-?} frames at ${rate:-?} Hz = $period_ms ms"
echo "jack_midi_latency_test via zindo_peer -e: average $jack_avg ms ($jack_avg_precise from its frames), lowest $jack_low, highest $jack_high, jitter $jack_jitter (1000 messages)"
echo "LatencyParser via zindo_peer -e: mean $lat_mean ms, median $lat_median ms, jitter $lat_jitter ms over ${lat_answered:-0} probes, ${lat_lost:-?} lost"
echo "PingParser via zindo_peer -e: median $p50 ms, p99 $p99 ms, max $max ms over $n probes, $dropped dropped"
diff=$(awk -v a="${lat_mean:-0}" -v j="$jack_avg_precise" 'BEGIN { d = a - j; printf "%.4f", d < 0 ? -d : d }')
verdict=$(awk -v d="$diff" -v n="${lat_answered:-0}" 'BEGIN { print (d <= 0.02 && n > 0) ? "met" : "MISSED" }')
echo "LatencyParser mean - jack_midi_latency_test average: $diff ms; target (<= 0.02 ms): $verdict"
verdict=$(awk -v p="$p50" -v j="$jack_avg" -v t="$period_ms" 'BEGIN { print (p <= j + t) ? "met" : "MISSED" }')
echo "PingParser target (median <= $jack_avg + $period_ms ms): $verdict"
