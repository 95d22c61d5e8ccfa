# Shared by the benchmarks over JACK (sourced): the build to measure, a JACK
# dummy server for the run, the program driven through a pipe, and percentiles.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$here/build/release}
if [ ! -x "$build/zindo" ] || [ ! -x "$build/tools/zindo_peer" ] || [ ! -x "$build/tools/zindo_stamps" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZINDO_TESTS=OFF > /dev/null &&
    ninja -C "$build" zindo zindo_peer zindo_stamps > /dev/null || { echo "build failed" >&2; exit 1; }
fi
build=$(cd "$build" && pwd)
zindo=$build/zindo
peer=$build/tools/zindo_peer
stamps_tool=$build/tools/zindo_stamps
work=$(mktemp -d /tmp/zindo-bench.XXXXXX)

bash "$here/scripts/jack-dummy.sh" start
case $? in
  0) jack_ours=1 ;;
  3) jack_ours=0 ;;
  *) echo "no JACK server" >&2; exit 1 ;;
esac
cleanup() {
  exec 3>&- 2> /dev/null
  wait 2> /dev/null
  [ "$jack_ours" = 1 ] && bash "$here/scripts/jack-dummy.sh" stop
  [ -n "${ZINDO_BENCH_KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT
period_frames=$(jack_bufsize 2> /dev/null | grep -o '^[0-9]*')
rate=$(jack_samplerate 2> /dev/null | grep -o '^[0-9]*')
period_ms=$(awk -v f="${period_frames:-64}" -v r="${rate:-48000}" 'BEGIN { printf "%.3f", 1000 * f / r }')

# start_zindo INPUT OUTPUT [ENV...]: the program at its menu, standard input
# on descriptor 3, output in $work/zindo.out, its pid in $zindo_pid.
start_zindo() {
  local in=$1 out=$2
  shift 2
  rm -f "$work/zindo.in"
  mkfifo "$work/zindo.in"
  (cd "$work" && exec env ZINDO_MIDI=jack NO_COLOR= "$@" "$zindo" "$in" "$out" < zindo.in > zindo.out 2>&1) &
  zindo_pid=$!
  exec 3> "$work/zindo.in"
  for _ in $(seq 1 100); do grep -q '0. exit' "$work/zindo.out" 2> /dev/null && break; sleep 0.1; done
  sleep 0.3
}
# choose PARSER: starts it from the menu and waits until it is active.
choose() {
  local n
  n=$(grep -P "^\t *[0-9]+\. $1\$" "$work/zindo.out" | head -n 1 | grep -o '[0-9]*' | head -n 1)
  echo "$n" >&3
  for _ in $(seq 1 100); do grep -q "$1 now active" "$work/zindo.out" && break; sleep 0.1; done
}
stop_zindo() {
  echo >&3
  sleep 0.5
  echo 0 >&3
  exec 3>&-
  wait "$zindo_pid"
}
# Percentiles of numbers, one a line on standard input: "p50 p99 max n".
percentiles() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "- - - 0"; exit }
    i50 = int(0.50 * (NR - 1)) + 1; i99 = int(0.99 * (NR - 1) + 0.999999) + 1; if (i99 > NR) i99 = NR
    printf "%.3f %.3f %.3f %d\n", v[i50], v[i99], v[NR], NR }'
}

# jack_midi_latency_test between two ports: sets jack_avg, jack_low, jack_high.
latency_test() {
  # Now and then it ends without a figure (its ports not connected in time on
  # a busy machine): once more then, and what it said goes to the log.
  local try
  for try in 1 2; do
    JACK_NO_START_SERVER=1 jack_midi_latency_test -s 1000 "$1" "$2" > "$work/latency.txt" 2>&1
    grep -q 'Average latency: [0-9]' "$work/latency.txt" && break
    echo "jack_midi_latency_test gave no average (try $try):" >&2
    tail -n 5 "$work/latency.txt" >&2
  done
  jack_avg=$(grep -o 'Average latency: [0-9.]*' "$work/latency.txt" | grep -o '[0-9.]*$')
  jack_low=$(grep -o 'Lowest latency: [0-9.]*' "$work/latency.txt" | grep -o '[0-9.]*$')
  jack_high=$(grep -o 'Highest latency: [0-9.]*' "$work/latency.txt" | grep -o '[0-9.]*$')
  # Its average in frames, to more places than its milliseconds have.
  jack_avg_frames=$(grep -o 'Average latency: [0-9.]* ms ([0-9.]* frames' "$work/latency.txt" | grep -oE '[0-9.]+ frames' | grep -oE '^[0-9.]+')
  jack_avg_precise=$(awk -v f="${jack_avg_frames:-0}" -v r="${rate:-48000}" 'BEGIN { printf "%.4f", 1000 * f / r }')
  jack_jitter=$(grep -o 'Average MIDI jitter: [0-9.]*' "$work/latency.txt" | grep -o '[0-9.]*$')
}

# PingParser for some seconds through the given nodes (and environment):
# sets p50, p99, max and n (ms, over the probes answered) and dropped.
ping_round_trips() {
  local seconds=$1
  shift
  start_zindo "$@"
  choose PingParser
  sleep "$seconds"
  stop_zindo
  grep -o 'message: [0-9]* time: [0-9-]* demimilliseconds' "$work/zindo.out" |
    awk '{ print $4 / 2 }' > "$work/ping.ms"
  read -r p50 p99 max n < <(percentiles < "$work/ping.ms")
  dropped=$(grep -c '^Dropped message' "$work/zindo.out")
}

# LatencyParser for some seconds through the given nodes: sets lat_mean,
# lat_median, lat_jitter (ms), lat_answered and lat_lost from its summary line.
latency_round_trips() {
  local seconds=$1
  shift
  start_zindo "$@"
  choose LatencyParser
  sleep "$seconds"
  stop_zindo
  local line
  line=$(grep -m 1 '^round trips: ' "$work/zindo.out")
  lat_answered=$(echo "$line" | grep -oE '[0-9]+ answered' | grep -oE '^[0-9]+')
  lat_lost=$(echo "$line" | grep -oE '[0-9]+ lost' | grep -oE '^[0-9]+')
  lat_mean=$(echo "$line" | grep -oE 'mean [0-9.]+' | grep -oE '[0-9.]+$')
  lat_median=$(echo "$line" | grep -oE 'median [0-9.]+' | grep -oE '[0-9.]+$')
  lat_jitter=$(echo "$line" | grep -oE 'jitter [0-9.]+' | grep -oE '[0-9.]+$')
}
