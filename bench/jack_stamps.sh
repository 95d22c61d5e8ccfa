#!/usr/bin/env bash
# Input time stamps against the sender's frame-accurate times: zindo_peer plays
# note-ons 3.37 ms apart (so that they fall anywhere within a period and a
# millisecond) into Zindo's own input, print_parser prints each one's time,
# and each stamp is compared with the peer's send time. The constant offset
# (the median) is taken out, so the figures are the stamps' own error: the
# millisecond of the stamp's unit, and whatever the period adds.
# Target: p99 |error| within 1 ms, at any period.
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
echo "stamps of $got of $notes note-ons; constant offset $median ms taken out"
echo "  |stamp error|: median $p50 ms, p99 $p99 ms, max $max ms (the period is $period_ms ms)"
verdict=$(awk -v p="$p99" -v n="$got" -v w="$notes" 'BEGIN { print (p <= 1 && n == w) ? "met" : "MISSED" }')
echo "target (p99 <= 1 ms, every note stamped): $verdict"
