#!/usr/bin/env bash
# Round trip through a JACK dummy server, in one run on one server and period:
# jack_midi_latency_test through zindo_peer in echo mode (JACK's own figure,
# frame-exact), then PingParser through the same echo, as a user measures it
# (demimilliseconds of the program's clock, from the send to the handler).
# Target: PingParser's median at most one period above jack_midi_latency_test's.
#   bench/jack_round_trip.sh [BUILD_DIR] [SECONDS of PingParser, default 40]
set -uo pipefail
source "$(dirname "$0")/jack_common.sh"
seconds=${2:-40}

"$peer" -n zb_echo -e -t $((seconds * 1000 + 20000)) > /dev/null 2> "$work/echo.err" &
for _ in $(seq 1 50); do grep -q ready "$work/echo.err" && break; sleep 0.1; done

latency_test zb_echo:in zb_echo:out
ping_round_trips "$seconds" zb_echo:out zb_echo:in

echo "JACK dummy server, period ${period_frames:-?} frames at ${rate:-?} Hz = $period_ms ms"
echo "jack_midi_latency_test via zindo_peer -e: average $jack_avg ms, lowest $jack_low, highest $jack_high (1000 messages)"
echo "PingParser via zindo_peer -e: median $p50 ms, p99 $p99 ms, max $max ms over $n probes, $dropped dropped"
verdict=$(awk -v p="$p50" -v j="$jack_avg" -v t="$period_ms" 'BEGIN { print (p <= j + t) ? "met" : "MISSED" }')
echo "target (median <= $jack_avg + $period_ms ms): $verdict"
