#!/usr/bin/env bash
# A keyboard that quits and comes back while print_parser runs: the time from
# its return (its client active again, its port registered under the same
# name) to its first message reaching the running parser, p50 and max over
# ROUNDS returns, beside the server's own notice latency
# (jack_notice_latency). Each incarnation of the peer plays note-ons 2 ms
# apart from its first cycle on; the ones played before Zindo connected again
# are lost, so the first one printed tells the delay (to 2 ms). Target: under
# 1 s.
#   bench/hotplug_return.sh [BUILD_DIR] [ROUNDS, default 20]
set -uo pipefail
rounds=${2:-20}
source "$(dirname "$0")/jack_common.sh"

step=2
notes=750   # 1.5 s of notes: a return later than that counts as missed
# Note i of round r: channel i / 128, key i % 128, velocity r + 1.
script_of() {
  local r=$1 s="" i
  for ((i = 0; i < notes; i++)); do
    s+=" @$((i * step)) $(printf '%X%X %02X %02X' 9 $((i / 128)) $((i % 128)) $((r + 1)))"
  done
  echo "$s"
}

"$peer" -n zb_back -t 2000 > /dev/null 2> "$work/peer0.err" &
first_peer=$!
sleep 0.5
start_zindo "zb_back:out" nothing
choose print_parser
wait "$first_peer"
for ((r = 0; r < rounds; r++)); do
  sleep 0.3   # gone for a while
  "$peer" -n zb_back -t $((notes * step + 300)) $(script_of "$r") > /dev/null 2> "$work/peer$((r + 1)).err"
done
sleep 0.3
stop_zindo

# The first note of each round that was printed: its index i is the delay.
grep -oE 'chan +[0-9A-F] note +[0-9]+ on vel +[0-9]+' "$work/zindo.out" |
  awk -v step=$step '{ r = $NF - 1; if (!(r in first)) { first[r] = ($2 * 128 + $4) * step } }
       END { for (r in first) print first[r] }' > "$work/delays"
got=$(wc -l < "$work/delays")
read -r p50 _ max n < <(percentiles < "$work/delays")
"$build/bench/jack_notice_latency" "$rounds" > "$work/notice.txt" 2>&1 || true
cat "$work/notice.txt"
echo "device return -> first message at the running parser: p50 $p50 ms max $max ms (rounds heard: $got of $rounds)"
verdict=$(awk -v m="${max:-9999}" -v n="$got" -v w="$rounds" 'BEGIN { print (m < 1000 && n == w) ? "met" : "MISSED" }')
echo "target (every return heard, max under 1000 ms): $verdict"
