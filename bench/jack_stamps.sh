#!/usr/bin/env bash
# Input time stamps against the sender's frame-accurate times: zindo_peer plays
# note-ons 3.37 ms apart (so that they fall anywhere within a period and a
# millisecond) into an input and prints the instant of the frame it wrote each
# one at, on the system's monotonic clock.
# - The arrival stamps (every message's arrival_us): zindo_stamps prints the
#   instant the device layer gives each message, on the same clock; the error
#   is the stamp less the send time, nothing taken out.
# - The baseline, in the same run: the millisecond `time` print_parser shows,
#   whose constant offset (the median) is taken out, as before.
# Target: p99 |arrival stamp error| <= 0.05 ms, every note stamped.
#   bench/jack_stamps.sh [BUILD_DIR] [PERIOD_FRAMES, default 1024] [NOTES, default 400]
# The server is one of its own at that period, named after JACK_DEFAULT_SERVER.
set -uo pipefail
period=${2:-1024}
notes=${3:-400}
export ZINDO_JACK_PERIOD=$period
export JACK_DEFAULT_SERVER=${JACK_DEFAULT_SERVER:-default}-stamps$period
source "$(dirname "$0")/jack_common.sh"

script="@300"
for ((i = 0; i < notes; i++)); do script+=" +3.37 90 $(printf %02X $((i % 96 + 20))) 40"; done

# The arrival stamps.
env ZINDO_MIDI=jack ZINDO_CLIENT_NAME=zb_stamps "$stamps_tool" -d zb_stamps:in -n "$notes" -t $((notes / 100 + 30)) \
  > "$work/stamps.out" 2> "$work/stamps.err" &
tool_pid=$!
for _ in $(seq 1 100); do grep -q ready "$work/stamps.err" 2> /dev/null && break; sleep 0.1; done
"$peer" -n zb_stamps_play -a -s -o zb_stamps:in -t $((notes * 4 + 1000)) $script > "$work/sent.out" 2> "$work/peer1.err"
wait "$tool_pid"
grep '^sent ' "$work/sent.out" | awk '{ printf "%.3f\n", $2 * 1000 }' > "$work/sent.us"
awk '{ print $1 }' "$work/stamps.out" > "$work/stamps.us"
stamped=$(wc -l < "$work/stamps.us")
paste -d' ' "$work/stamps.us" "$work/sent.us" | awk 'NF == 2 { d = $1 - $2; printf "%.4f\n", (d < 0 ? -d : d) / 1000 }' \
  > "$work/us_err.abs"
read -r u50 u99 umax un < <(percentiles < "$work/us_err.abs")

# The baseline: the message's millisecond time, through the whole program.
start_zindo "Zindo Pelkwin:in" nothing
choose print_parser
"$peer" -n zb_stamps -o "Zindo Pelkwin:in" -t $((notes * 4 + 1000)) $script > /dev/null 2> "$work/peer.err"
sleep 0.5
stop_zindo
grep -o 'time: *[0-9A-F]* chan 0 note *[0-9]* on' "$work/zindo.out" | awk '{ print $2 }' > "$work/stamps.hex"
got=$(wc -l < "$work/stamps.hex")
# Send time of note i: 300 + 3.37 (i + 1) ms after the peer's time 0.
while read -r hex; do echo $((16#$hex)); done < "$work/stamps.hex" |
  awk '{ printf "%.3f\n", $1 / 2 - (300 + 3.37 * NR) }' > "$work/err.raw"
median=$(percentiles < "$work/err.raw" | awk '{ print $1 }')
awk -v m="$median" '{ d = $1 - m; print (d < 0 ? -d : d) }' "$work/err.raw" > "$work/err.abs"
read -r p50 p99 max n < <(percentiles < "$work/err.abs")

echo "JACK dummy server, period ${period_frames:-?} frames at ${rate:-?} Hz = $period_ms ms"
echo "arrival stamps of $stamped of $notes note-ons against the peer's send times (nothing taken out)"
echo "  |arrival stamp error|: median $u50 ms, p99 $u99 ms, max $umax ms"
echo "baseline, the millisecond time of $got of $notes note-ons; constant offset $median ms taken out"
echo "  |time error|: median $p50 ms, p99 $p99 ms, max $max ms (the period is $period_ms ms)"
verdict=$(awk -v p="$u99" -v n="$stamped" -v w="$notes" 'BEGIN { print (p <= 0.05 && n == w) ? "met" : "MISSED" }')
echo "target (p99 <= 0.05 ms, every note stamped): $verdict"
