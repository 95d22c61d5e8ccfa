#!/usr/bin/env bash
# What Zindo's JACK process callback costs under a flood while the console is
# stalled: print_parser is the parser, its standard output a pipe whose reader
# is stopped (kill -STOP), and zindo_peer sends a note-on every millisecond and
# a 7,000-byte system exclusive (longer than the receive buffers: a Warning
# each) every 20 ms. The program writes the callback's durations at exit
# (ZINDO_JACK_PROFILE); the server's log shows the cycles Zindo's client did
# not finish in time.
# Target: maximum under 10% of the period, and no late cycle.
#   bench/jack_process_cost.sh [BUILD_DIR] [SECONDS of flood, default 10] [SYSEX_BYTES, default 7000; 0: none]
# The server is one of its own at 64 frames, named after JACK_DEFAULT_SERVER.
set -uo pipefail
seconds=${2:-10}
sysex=${3:-7000}
export JACK_DEFAULT_SERVER=${JACK_DEFAULT_SERVER:-default}-flood
export ZINDO_JACK_LOG=${TMPDIR:-/tmp}/zindo-jackd-$JACK_DEFAULT_SERVER.log
source "$(dirname "$0")/jack_common.sh"
[ "$jack_ours" = 1 ] || { echo "needs a server of its own (one named $JACK_DEFAULT_SERVER answers already)" >&2; exit 1; }

script=""
for ((ms = 0; ms < seconds * 1000; ms++)); do
  script+=" @$((ms + 500)) 90 3C 40"
  ((sysex > 0 && ms % 20 == 0)) && script+=" @$((ms + 500)).5 sysex:$sysex"
done

mkfifo "$work/console" "$work/zindo.in"
cat < "$work/console" > "$work/zindo.out" &
reader=$!
(cd "$work" && exec env ZINDO_MIDI=jack NO_COLOR= ZINDO_JACK_PROFILE="$work/profile" "$zindo" "Zindo Pelkwin:in" nothing \
  < zindo.in > console 2>&1) &
zindo_pid=$!
exec 3> "$work/zindo.in"
for _ in $(seq 1 100); do grep -q '0. exit' "$work/zindo.out" 2> /dev/null && break; sleep 0.1; done
sleep 0.3
choose print_parser
late_before=$(grep -c 'Zindo Pelkwin was not finished' "$ZINDO_JACK_LOG")
kill -STOP "$reader"
"$peer" -n zb_flood -o "Zindo Pelkwin:in" -t $((seconds * 1000 + 1500)) $script > /dev/null 2> "$work/peer.err"
late=$(($(grep -c 'Zindo Pelkwin was not finished' "$ZINDO_JACK_LOG") - late_before))
kill -CONT "$reader"
stop_zindo
wait "$reader" 2> /dev/null

read -r _ cycles _ p50 _ p99 _ max < "$work/profile" || { echo "no profile written" >&2; exit 1; }
period_us=$(awk -v f="$period_frames" -v r="$rate" 'BEGIN { printf "%d", 1e6 * f / r }')
echo "JACK dummy server, period ${period_frames:-?} frames at ${rate:-?} Hz = $period_ms ms"
echo "flood of $seconds s: 1,000 note-ons and $([ "$sysex" -gt 0 ] && echo 50 || echo no) system exclusives of $sysex bytes a second, console stalled"
echo "  process callback over $cycles cycles: median $p50 us, p99 $p99 us, max $max us" \
  "($(awk -v m="$max" -v p="$period_us" 'BEGIN { printf "%.1f", 100 * m / p }')% of the period)"
echo "  cycles the server found Zindo's client not finished: $late"
verdict=$(awk -v m="$max" -v p="$period_us" -v l="$late" 'BEGIN { print (m < p / 10 && l == 0) ? "met" : "MISSED" }')
echo "target (max < 10% of the period, no late cycle): $verdict"
