#!/usr/bin/env bash
# Round trip across netjack2, both machines on this one: a JACK dummy server
# that takes in other machines (scripts/net-jack.sh manager) and a second
# server joined to it over the loopback (net-jack.sh join), with zindo_peer
# echoing on the manager's side. Across the same link, in one run:
# jack_midi_latency_test on the joined server (JACK's own frame-exact figure),
# then PingParser on it as a user measures it.
#   bench/netjack_round_trip.sh [BUILD_DIR] [SECONDS of PingParser, default 20]
# ZINDO_JACK_PERIOD (default 128) and ZINDO_NET_LATENCY (periods, default 2)
# change the link.
set -uo pipefail
export JACK_DEFAULT_SERVER=zindo-bench-net-manager-$$
export ZINDO_JACK_PERIOD=${ZINDO_JACK_PERIOD:-128}
source "$(dirname "$0")/jack_common.sh"
seconds=${2:-20}
joined=zindo-bench-net-joined-$$
net_port=$((20000 + $$ % 20000))
latency=${ZINDO_NET_LATENCY:-2}

finish() {
  [ -n "${echo_pid:-}" ] && kill "$echo_pid" 2> /dev/null
  TMPDIR=$work bash "$here/scripts/net-jack.sh" stop -s "$joined" > /dev/null 2>&1
  cleanup
}
trap finish EXIT

bash "$here/scripts/net-jack.sh" manager -a 127.0.0.1 -p "$net_port" > /dev/null || exit 1
TMPDIR=$work bash "$here/scripts/net-jack.sh" join -s "$joined" -a 127.0.0.1 -p "$net_port" -n zindo-far \
  -l "$latency" > /dev/null || exit 1
"$peer" -n nb_echo -e -i zindo-far:midi_from_slave_1 -o zindo-far:midi_to_slave_1 -t $((seconds * 1000 + 60000)) \
  > /dev/null 2> "$work/echo.err" &
echo_pid=$!
for _ in $(seq 1 50); do grep -q ready "$work/echo.err" && break; sleep 0.1; done

JACK_DEFAULT_SERVER=$joined latency_test system:midi_playback_1 system:midi_capture_1
ping_round_trips "$seconds" midi_capture_1 midi_playback_1 JACK_DEFAULT_SERVER="$joined"

echo "netjack2 over the loopback: period ${period_frames:-?} frames at ${rate:-?} Hz = $period_ms ms, network latency $latency periods"
echo "jack_midi_latency_test across the link: average ${jack_avg:-?} ms, lowest ${jack_low:-?}, highest ${jack_high:-?} (1000 messages)"
echo "PingParser across the link: median $p50 ms, p99 $p99 ms, max $max ms over $n probes, $dropped dropped"
verdict=$(awk -v p="$p50" -v j="${jack_avg:-0}" -v t="$period_ms" 'BEGIN { print (p <= j + t) ? "met" : "MISSED" }')
echo "target (median <= ${jack_avg:-?} + $period_ms ms, one period of Zindo's own output): $verdict"
