#!/usr/bin/env bash
# Builds the benchmarks and runs them all, each beside its baseline (a
# reference measured in the same run, or the target where there is none to
# measure), and prints one table: figure, value, baseline, its value, ratio,
# the figure's goal and whether it is met. Each benchmark's own output is kept
# in build/bench-logs/NAME.log.
#
# Exit status 1 when a figure or its baseline could not be read from its
# benchmark's output (a benchmark that failed, or whose output changed), at
# any scale. Goals are judged at every scale, but bind only at full scale
# (--scale 1 or more): there a goal not met is exit status 1 as well; at a
# smaller scale the samples are too few for that, and the table shows the
# verdict in brackets.
#
#   scripts/bench.sh [--no-jack] [--scale F] [--only NAME,NAME...] [--build DIR]
#
# --no-jack leaves out the benchmarks over JACK (they start a JACK server of
# their own on the dummy driver, named so that it meets no other). --scale
# multiplies the samples and seconds of every benchmark (default 1: about six
# minutes in all; 0.25 for a quick look, 4 for steadier figures). --only runs
# only the benchmarks named (bench/NAME.cpp or bench/NAME.sh). --build builds
# in DIR instead of build/bench (the test command hands it its own optimised
# build, configured with the tests and -DZINDO_BENCH=ON).
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jack=1
scale=1
only=""
while [ $# -gt 0 ]; do
  case $1 in
    --no-jack) jack=0 ;;
    --scale) scale=$2; shift ;;
    --only) only=",$2,"; shift ;;
    --build) build_dir=$2; shift ;;
    -h | --help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench.sh: unknown option \"$1\"" >&2; exit 2 ;;
  esac
  shift
done
build=${build_dir:-$here/build/bench}
logs="$here/build/bench-logs"
mkdir -p "$logs"

# Warnings stay warnings: a newer compiler's new warning must not stop a measurement.
echo "building the benchmarks in $build ..."
if [ -z "${build_dir:-}" ] || [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZINDO_BENCH=ON -DZINDO_TESTS=OFF \
    -DZINDO_WERROR=OFF > "$logs/configure.log" 2>&1 ||
    { tail -n 30 "$logs/configure.log"; exit 1; }
fi
ninja -C "$build" -j "$(( $(nproc) > 6 ? 6 : $(nproc) ))" > "$logs/build.log" 2>&1 ||
  { tail -n 30 "$logs/build.log"; exit 1; }

n() { awk -v v="$1" -v s="$scale" 'BEGIN { x = int(v * s); print x < 1 ? 1 : x }'; }
rows="$logs/rows"
: > "$rows"
# row FIGURE VALUE UNIT BASELINE BASELINE_VALUE [GOAL]
# GOAL: "ratio<=X", "ratio>=X" (value / baseline), "value<=X", "value>=X",
# "abs<=X" (the value's size, either sign), "diff<=X" (value - baseline); none
# or "-" for a figure only reported.
# BASELINE "-" has no value to read.
row() { printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" "${6:--}" >> "$rows"; }
# The number after KEY on the first line of LOG that matches LINE. A
# program's own line may follow the start of one of its "Info: " lines that
# went to standard output while its text went to the output hook: that prefix
# is not part of the line.
num() { sed 's/^Info: //' "$1" | grep -m 1 -E -- "$2" | grep -oE -- "$3 *[-0-9.]+" | head -n 1 | grep -oE '[-0-9.]+$'; }

run() {  # run NAME COMMAND...: its output into the log; says when it failed
  local name=$1
  shift
  printf '  %-22s' "$name"
  local start=$SECONDS
  if "$@" > "$logs/$name.log" 2>&1; then echo "$((SECONDS - start)) s"
  else echo "$((SECONDS - start)) s (exit status $?: see $logs/$name.log)"; fi
}

b="$build/bench"
want() { [ -z "$only" ] || [[ $only == *",$1,"* ]]; }
# A wanted benchmark program that was built; one that was not is a figure not read.
have() {
  want "$1" || return 1
  [ -x "$b/$1" ] && return 0
  row "$1: not built (see $logs/build.log)" "" "" "-" ""
  return 1
}
echo "running:"
if have input_latency; then
  run input_latency "$b/input_latency" "$(n 20000)"
  l="$logs/input_latency.log"
  row "input: device callback -> handler, p50" "$(num "$l" '^device callback' p50)" us "bare wake-up, p50" "$(num "$l" '^bare wake-up' p50)"
  row "input: device callback -> handler, p99" "$(num "$l" '^device callback' p99)" us "bare wake-up, p99" "$(num "$l" '^bare wake-up' p99)" "ratio<=1.5"
  row "input: virtual loopback send -> handler, p99" "$(num "$l" '^send to virtual' p99)" us "bare wake-up, p99" "$(num "$l" '^bare wake-up' p99)" "ratio<=1.2"
fi
if have input_throughput; then
  run input_throughput "$b/input_throughput" "$(n 2000000)"
  l="$logs/input_throughput.log"
  line=$(grep -m 1 'queue kept from filling' "$l")
  row "input throughput, nothing lost" "$(grep -oE '[0-9]+ messages/s' <<<"$line" | grep -oE '^[0-9]+')" msg/s "goal" 5000000 "value>=5000000"
  row "input throughput: records lost while kept from filling" "$(grep -oE '[0-9]+ dropped' <<<"$line" | grep -oE '^[0-9]+')" records "-" "" "value<=0"
fi
if have return_under_flood; then
  run return_under_flood "$b/return_under_flood" "$(n 40)"
  l="$logs/return_under_flood.log"
  for c in PingParser print_parser "print_parser, console stalled"; do
    line=$(grep -m 1 -E "^$c +idle" "$l")
    row "Return to menu under a flood, $c, p99" "$(sed -E 's/.*flood p50 +[0-9.]+ p99 +([0-9.]+).*/\1/' <<<"$line")" ms \
      "same Return with no input, p99" "$(sed -E 's/.*idle p50 +[0-9.]+ p99 +([0-9.]+).*/\1/' <<<"$line")" "value<=100"
  done
fi
if have scheduler_lateness; then
  run scheduler_lateness "$b/scheduler_lateness" "$(n 5000)"
  awk -F'[ |]+' '/^[0-9]+ ms +(idle|busy)/ {
      printf "scheduler lateness p99, %s ms %s %s\t%s\tus\tclock_nanosleep thread, p99\t%s\t-\n", $1, $3, $4, $6, $9 }' \
    "$logs/scheduler_lateness.log" >> "$rows"
fi
if have send_cost; then
  run send_cost "$b/send_cost" "$(n 1000000)"
  l="$logs/send_cost.log"
  row "send of a note on, mean" "$(num "$l" 'running status off' mean)" ns "-" ""
  row "send of a note on, single call p99" "$(num "$l" 'running status off' p99)" ns "-" ""
fi
if have print_filter; then
  run print_filter "$b/print_filter" "$(n 100000)"
  l="$logs/print_filter.log"
  row "print_parser handler with ZINDO_PRINT, p50" "$(num "$l" 'showing all' p50)" ns "ZINDO_PRINT unset, p50" "$(num "$l" 'ZINDO_PRINT unset' p50)"
  row "print_parser handler with ZINDO_PRINT, p99" "$(num "$l" 'showing all' p99)" ns "ZINDO_PRINT unset, p99" "$(num "$l" 'ZINDO_PRINT unset' p99)"
  row "print_parser handler, message left out, p50" "$(num "$l" 'left out' p50)" ns "ZINDO_PRINT unset, p50" "$(num "$l" 'ZINDO_PRINT unset' p50)"
fi
if have text_win_print; then
  run text_win_print "$b/text_win_print"
  l="$logs/text_win_print.log"
  row "print, paced, median" "$(num "$l" '^print, paced' median)" us "-" ""
  row "print, paced, p99" "$(num "$l" '^print, paced' p99)" us "-" ""
fi
if have serial_latency; then
  run serial_latency "$b/serial_latency" "$(n 2000)"
  l="$logs/serial_latency.log"
  row "serial input latency, p50" "$(num "$l" '^serial latency' p50)" us "bare poll() reader, p50" "$(num "$l" '^baseline' p50)"
  row "serial input latency, p99" "$(num "$l" '^serial latency' p99)" us "bare poll() reader, p99" "$(num "$l" '^baseline' p99)"
fi
if have serial_idle_cpu; then
  run serial_idle_cpu "$b/serial_idle_cpu" "$(n 3)"
  row "serial reader idle CPU, open port" "$(grep -m 1 'open port' "$logs/serial_idle_cpu.log" | grep -oE '[0-9.]+% of a core' | grep -oE '^[0-9.]+')" "% core" "target" 1 "value<=1"
fi
if have score_read; then
  # Files written by mido (Debian python3-mido) for the reader against
  # portSMF's raw parser; without mido those figures cannot be read.
  sizes="$(n 10000) $(n 100000) $(n 1000000)"
  mido_dir="$logs/mido-files"
  rm -rf "$mido_dir"
  mkdir -p "$mido_dir"
  files=()
  if /usr/bin/python3 "$here/bench/mido_files.py" "$mido_dir" $sizes > "$logs/mido_files.log" 2>&1; then
    for s in $sizes; do files+=("$mido_dir/mido_$s.mid"); done
  fi
  run score_read "$b/score_read" --files "${files[@]}" $sizes
  l="$logs/score_read.log"
  for s in $sizes; do
    row "MIDI file read, mido file of $s events" "$(num "$l" "mido file mido_$s.mid," read)" ns/event \
      "portSMF raw reader, file read too" "$(num "$l" "mido file mido_$s.mid," 'raw reader')" "ratio<=1"
  done
  middle=$(n 100000)
  line=$(grep -m 1 "^32767 tracks, $middle events:" "$l")
  row "32767 tracks, NotePairScore build, $middle events" "$(sed -nE 's/.*NotePairScore ([0-9.]+) ns.*/\1/p' <<<"$line")" \
    ns/event "friendly file, same size" "$(sed -nE 's/.*NotePairScore [0-9.]+ ns\/event, friendly ([0-9.]+) ns.*/\1/p' <<<"$line")" "ratio<=2"
  row "32767 tracks, Score build, $middle events" "$(sed -nE 's/.*; Score ([0-9.]+) ns.*/\1/p' <<<"$line")" \
    ns/event "friendly file, same size" "$(sed -nE 's/.*; Score [0-9.]+ ns\/event, friendly ([0-9.]+) ns.*/\1/p' <<<"$line")" "ratio<=2"
fi
if have recorder; then
  run recorder "$b/recorder" "$(n 5)"
  l="$logs/recorder.log"
  row "RecorderParser: write a take of 1M messages" "$(num "$l" '^take of' total)" ms "same bytes, same write" "$(num "$l" '^baseline, writing' way:)"
  row "lateness p99 recording 20000 msg/s, journal kept (median of 3)" "$(num "$l" '^median p99' 'RecorderParser')" us "print_parser, same stream, p99" "$(num "$l" '^median p99' 'print_parser')" "ratio<=1.1"
  row "take's journal, 20000 msg/s: MB written per minute" "$(num "$l" "^take's journal" 'journal:')" MB - -
  row "take's journal, worst time from arrival to sync" "$(num "$l" "^take's journal" 'synced')" ms - - "value<=500"
fi
if have module_reload; then
  run module_reload "$b/module_reload" "$(n 200)"
  l="$logs/module_reload.log"
  row "module reload, rename -> menu lists it, median" "$(num "$l" '^reload of' median)" us "dlopen + dlclose after a rename, median" "$(num "$l" '^baseline, dlopen' median)" "ratio<=2"
  row "module reload, rename -> menu lists it, median" "$(num "$l" '^reload of' median)" us "dlopen + dlclose warm, median" "$(num "$l" '^warm dlopen' median)"
  row "menu with 50 modules, none changed, median" "$(num "$l" '^menu shown with 50' median)" us "menu with no module, median" "$(num "$l" '^baseline, menu shown' median)"
  row "first menu, loading 50 modules" "$(num "$l" '^first menu' all:)" ms "copy + dlopen of 50 files" "$(num "$l" '^baseline, copying' files:)"
fi

if [ "$jack" = 1 ] && command -v jackd > /dev/null && want jack_input_cost; then
  # Servers of its own (one per round), before the shared one below starts.
  run jack_input_cost env JACK_DEFAULT_SERVER="zindo-bench-input-$$" bash "$here/bench/jack_input_cost.sh" "$build" \
    "$(n 3)" 10
  l="$logs/jack_input_cost.log"
  row "JACK process callback under a flood, p99" "$(num "$l" '^new:' p99)" us "the program before, p99" "$(num "$l" '^baseline' p99)" "ratio<=1.1"
  row "JACK process callback under a flood, max" "$(num "$l" '^new:' max)" us "the program before, max" "$(num "$l" '^baseline' max)" "ratio<=1.1"
fi

if [ "$jack" = 1 ] && command -v jackd > /dev/null &&
   { want jack_round_trip || want jack_stamps || want blurp_timing || want beat_timing || want idle_cpu || want score_playback || want jack_sysex || want hotplug_return; }; then
  # A server of the benchmarks' own for all of them, stopped at the end. JACK
  # allows a few servers per machine only: when no more can start, the default
  # server is used (left running as it was), and the table says so.
  export JACK_DEFAULT_SERVER="zindo-bench-$$"
  jack_note=""
  if bash "$here/scripts/jack-dummy.sh" start 2> "$logs/jack-server.log"; then
    trap 'JACK_DEFAULT_SERVER="zindo-bench-$$" bash "$here/scripts/jack-dummy.sh" stop' EXIT
  else
    unset JACK_DEFAULT_SERVER
    jack_note="no JACK server of its own could start (see $logs/jack-server.log): the default server was used"
  fi
  if want hotplug_return; then
    run hotplug_return bash "$here/bench/hotplug_return.sh" "$build" "$(n 20)"
    l="$logs/hotplug_return.log"
    row "device return -> first message at the parser, p50" "$(num "$l" '^device return' p50)" ms "server's port notice, p50" "$(num "$l" '^server notice' p50)"
    row "device return -> first message at the parser, max" "$(num "$l" '^device return' max)" ms "target" 1000 "value<=1000"
  fi
  period=$(jack_bufsize 2> /dev/null | grep -o '^[0-9]*')
  rate=$(jack_samplerate 2> /dev/null | grep -o '^[0-9]*')
  period_ms=$(awk -v f="${period:-64}" -v r="${rate:-48000}" 'BEGIN { printf "%.3f", 1000 * f / r }')
  if want jack_round_trip; then
    run jack_round_trip bash "$here/bench/jack_round_trip.sh" "$build" "$(n 20)"
    l="$logs/jack_round_trip.log"
    row "JACK round trip, PingParser median" "$(num "$l" '^PingParser' median)" ms "jack_midi_latency_test, average" "$(num "$l" '^jack_midi_latency_test' average)" "diff<=$period_ms"
    row "JACK round trip, LatencyParser mean" "$(num "$l" '^LatencyParser via' mean)" ms "jack_midi_latency_test, average" "$(grep -m 1 '^jack_midi_latency_test' "$l" | grep -oE '\([0-9.]+ from' | grep -oE '[0-9.]+')" "diff<=0.02"
    # The same at 1024 frames, on a server of its own at that period.
    run jack_round_trip_1024 env ZINDO_JACK_PERIOD=1024 JACK_DEFAULT_SERVER="zindo-bench-$$-1024" \
      bash "$here/bench/jack_round_trip.sh" "$build" "$(n 20)"
    l="$logs/jack_round_trip_1024.log"
    row "JACK round trip at 1024, LatencyParser mean" "$(num "$l" '^LatencyParser via' mean)" ms "jack_midi_latency_test, average" "$(grep -m 1 '^jack_midi_latency_test' "$l" | grep -oE '\([0-9.]+ from' | grep -oE '[0-9.]+')" "diff<=0.02"
  fi
  if want jack_stamps; then
    for p in 64 1024; do
      run "jack_stamps_$p" env JACK_DEFAULT_SERVER="zindo-bench-$$" bash "$here/bench/jack_stamps.sh" "$build" "$p" "$(n 400)"
      l="$logs/jack_stamps_$p.log"
      row "JACK input stamp error at $p frames, p99" "$(num "$l" 'arrival stamp error' p99)" ms "millisecond time, p99" "$(num "$l" '^  .time error' p99)" "value<=0.05"
      row "JACK input stamp error at $p frames, max" "$(num "$l" 'arrival stamp error' max)" ms "millisecond time, max" "$(num "$l" '^  .time error' max)"
    done
  fi
  if have jack_sysex; then
    run jack_sysex "$b/jack_sysex" "$(n 8)"
    l="$logs/jack_sysex.log"
    for way in out in; do
      row "JACK sysex $way, 1 MiB dumps, throughput" "$(num "$l" "^throughput $way" "$way")" bytes/s "period buffers' capacity" "$(num "$l" "^throughput $way" capacity)"
    done
    row "scheduler lateness p99, 1 MiB dumps going out" "$(num "$l" '^lateness while sysex goes' p99)" us "same, nothing flowing" "$(num "$l" '^lateness without' p99)"
    row "scheduler lateness p99, 1 MiB dumps coming in" "$(num "$l" '^lateness while sysex comes' p99)" us "same, nothing flowing" "$(num "$l" '^lateness without' p99)"
  fi
  target=$(awk -v f="${period:-64}" -v r="${rate:-48000}" 'BEGIN { printf "%.3f", 1000 * f / r + 1 }')
  if want blurp_timing; then
    run blurp_timing bash "$here/bench/blurp_timing.sh" "$build" "$(n 15)"
    l="$logs/blurp_timing.log"
    row "BlurpParser note-on deviation, p99" "$(num "$l" 'deviation. from the grid' p99)" ms "target: period + 1 ms" "$target" "ratio<=1"
  fi
  if want beat_timing; then
    run beat_timing bash "$here/bench/beat_timing.sh" "$build" "$(n 20)"
    l="$logs/beat_timing.log"
    row "ClockParser at 120 BPM, mean interval error" "$(num "$l" '^ClockParser at 120 ' error_pct)" % "zindo_peer's own clock" "$(num "$l" "^baseline, zindo_peer's clock at 120 " error_pct)" "abs<=0.01"
    row "ClockParser at 120 BPM, p99 distance from the grid" "$(num "$l" '^ClockParser at 120 ' grid_p99_ms)" ms "zindo_peer's own clock" "$(num "$l" "^baseline, zindo_peer's clock at 120 " grid_p99_ms)" "value<=0.03"
    row "ClockParser at 133.7 BPM, p99 distance from the grid" "$(num "$l" '^ClockParser at 133.7' grid_p99_ms)" ms "zindo_peer's own clock" "$(num "$l" "^baseline, zindo_peer's clock at 133.7" grid_p99_ms)"
    base=$(grep -oE 'late by [0-9.]+' "$l" | grep -oE '[0-9.]+$')
    # Steady and stepped: within 0.2 ms of the beat's clock; jittered, the
    # target is read against the unjittered beat (the row after).
    for c in steady step jittered; do
      goal=-
      [ "$c" = jittered ] || goal="value<=0.2"
      row "ClickParser following a $c clock, max off its beat's clock" "$(num "$l" "^ClickParser following $c" to_clock_max_ms)" ms "a click sent as the clock arrives" "$base" "$goal"
    done
    row "ClickParser following a jittered clock, p99 off the unjittered beat" "$(num "$l" '^ClickParser following jittered' to_ideal_p99_ms)" ms "target" 0.3 "value<=0.3"
    row "ClickParser on its own time, max off the grid" "$(num "$l" '^ClickParser on its own' grid_max_ms)" ms "target" 0.05 "value<=0.05"
  fi
  if want idle_cpu; then
    run idle_cpu bash "$here/bench/idle_cpu.sh" "$build" "$(n 10)"
    awk '/% of a core \(/ { match($0, /[0-9.]+% of a core/); v = substr($0, RSTART, RLENGTH); sub(/%.*/, "", v)
                         name = $0; sub(/ +[0-9.]+% of a core.*/, "", name)
                         if (name ~ /^jack_midi_dump/) bare = v; else { names[++n] = name; vals[n] = v } }
         END { for (i = 1; i <= n; ++i)
                 if (names[i] ~ /^JACK/ && bare != "")
                   printf "idle CPU, print_parser, %s\t%s\t%% core\tjack_midi_dump, bare JACK client\t%s\tvalue<=1\n", names[i], vals[i], bare
                 else
                   printf "idle CPU, print_parser, %s\t%s\t%% core\ttarget\t1\tvalue<=1\n", names[i], vals[i] }' \
      "$logs/idle_cpu.log" >> "$rows"
  fi
  # Debian's Python, which score_playback.sh runs: another python3 first on PATH may lack mido.
  if want score_playback && /usr/bin/python3 -c 'import mido' 2> /dev/null; then
    run score_playback bash "$here/bench/score_playback.sh" "$build" "$(n 300)"
    awk -v t="$target" '/note-ons; first/ { parser = $1; sub(/:$/, "", parser) }
         /deviation. from the file/ { match($0, /p99 [0-9.]+/); v = substr($0, RSTART + 4, RLENGTH - 4)
                                      printf "%s onset deviation, p99\t%s\tms\ttarget: period + 1 ms\t%s\tratio<=1\n", parser, v, t }' \
      "$logs/score_playback.log" >> "$rows"
  elif want score_playback; then
    jack_note="${jack_note:+$jack_note; }score_playback left out: it needs Python's mido (Debian python3-mido)"
  fi
fi

echo
# The table, and the verdicts: "yes", "NO", "-" (no goal), "?" (a figure or
# baseline not read); in brackets below full scale, where goals do not bind.
rm -f "$logs/verdicts"
binding=$(awk -v s="$scale" 'BEGIN { print (s >= 1) ? 1 : 0 }')
awk -F'\t' -v binding="$binding" -v verdicts="$logs/verdicts" '
  function judge(goal, v, b,    kind, op, x, y) {
    if (goal == "" || goal == "-") return "-"
    if (!match(goal, /(<=|>=)/)) return "?"
    kind = substr(goal, 1, RSTART - 1); op = substr(goal, RSTART, 2); x = substr(goal, RSTART + 2) + 0
    if (kind == "value") y = v + 0
    else if (kind == "abs") y = v < 0 ? -v : v + 0
    else if (kind == "diff") y = v - b
    else if (kind == "ratio") { if (b + 0 == 0) return "?"; y = v / b }
    else return "?"
    return (op == "<=" ? y <= x : y >= x) ? "yes" : "NO"
  }
  BEGIN { printf "%-54s %12s %-9s %-36s %12s %7s %-16s %s\n", "figure", "value", "unit", "baseline", "value", "ratio", "goal", "met"
          printf "%-54s %12s %-9s %-36s %12s %7s %-16s %s\n", "------", "-----", "----", "--------", "-----", "-----", "----", "---" }
  { unread = ($2 == "" || ($4 != "-" && $5 == ""))
    ratio = ($5 != "" && $5 + 0 != 0 && $2 != "") ? sprintf("%.2f", $2 / $5) : "-"
    met = unread ? "?" : judge($6, $2, $5)
    print met "\t" $1 > verdicts
    shown = (met == "yes" || met == "NO") && !binding ? "(" met ")" : met
    printf "%-54s %12s %-9s %-36s %12s %7s %-16s %s\n", $1, ($2 == "" ? "?" : $2), $3, $4, ($5 == "" ? "-" : $5), ratio, $6, shown }' "$rows"
echo
echo "ratio = value / baseline (for throughput, above 1 is better; for the others, below 1 is)."
[ "$binding" = 1 ] || echo "At scale $scale goals are judged but do not bind (in brackets): only full scale has the samples."
[ -n "${jack_note:-}" ] && echo "JACK: $jack_note."
echo "The benchmarks' own output: $logs/"
status=0
unread=$(awk -F'\t' '$1 == "?" { print "  " $2 }' "$logs/verdicts" 2> /dev/null)
if [ -n "$unread" ]; then
  echo "FAILED: figures that could not be read from their benchmarks' output (see the logs):" >&2
  echo "$unread" >&2
  status=1
fi
missed=$(awk -F'\t' '$1 == "NO" { print "  " $2 }' "$logs/verdicts" 2> /dev/null)
if [ -n "$missed" ] && [ "$binding" = 1 ]; then
  echo "FAILED: goals not met:" >&2
  echo "$missed" >&2
  status=1
fi
exit $status
