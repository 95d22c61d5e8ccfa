#!/usr/bin/env bash
# Musical time over JACK, measured in zindo_peer's frames:
# - ClockParser at ZINDO_TEMPO 120 and 133.7: its clocks' mean interval
#   against 60 / (24 x BPM) and their distance from that grid (its phase the
#   median); baseline: zindo_peer's own frame-exact clock of the same tempo,
#   recorded by a second peer.
# - ClickParser following a clock zindo_peer plays (steady at 120, a step
#   from 120 to 140, jittered by up to 0.5 ms): each click against its
#   beat's clock (the 1st, 25th, 49th... after Start) from the third beat on
#   (after the step from the third beat after it), and against the clock's
#   unjittered instant; baseline: one period, what a click sent when the
#   beat's clock arrives is late by (jack_midi_latency_test's average
#   through an echo).
# - ClickParser on its own time: its clicks against the grid of 60 / BPM.
# Targets: mean interval within 0.01 %, grid p99 <= 0.03 ms; following
# within 0.2 ms (jittered: p99 within 0.3 ms); own time within 0.05 ms.
#   bench/beat_timing.sh [BUILD_DIR] [SECONDS a run, default 20]
set -uo pipefail
source "$(dirname "$0")/jack_common.sh"
seconds=${2:-20}
[ "$seconds" -lt 12 ] && seconds=12  # a dozen beats at least
ms=$((seconds * 1000))
py="python3 $(dirname "$0")/beat_timing.py"

echo "JACK dummy server, period ${period_frames:-?} frames at ${rate:-?} Hz = $period_ms ms"

# ClockParser, and the peer's own clock as the baseline.
for bpm in 120 133.7; do
  "$peer" -n zbt_rec -w -t $ms > "$work/clock.rec" 2> "$work/clock.err" &
  rec=$!
  for _ in $(seq 1 50); do grep -q ready "$work/clock.err" && break; sleep 0.1; done
  start_zindo nothing zbt_rec:in ZINDO_TEMPO=$bpm
  choose ClockParser
  wait "$rec"
  stop_zindo
  echo "ClockParser at $bpm BPM: $($py clock "$work/clock.rec" $bpm)"
  script=$(python3 -c "
t = 60000.0 / (24 * $bpm)
print(' '.join('@%.6f F8' % (200 + k * t) for k in range(int(($ms - 400) / t))))")
  "$peer" -n zbt_base_rec -w -t $ms > "$work/base.rec" 2> "$work/base.err" &
  rec=$!
  for _ in $(seq 1 50); do grep -q ready "$work/base.err" && break; sleep 0.1; done
  "$peer" -n zbt_base -o zbt_base_rec:in -t $ms $script > /dev/null 2> "$work/base_play.err"
  wait "$rec"
  echo "baseline, zindo_peer's clock at $bpm BPM: $($py clock "$work/base.rec" $bpm)"
done

# ClickParser following scripted clocks from zindo_peer "zbt_master" (Start
# at 5 s, once the program has started and chosen it; the first clock 1 ms
# after); a second peer, "zbt_rec", records both the clocks and the clicks,
# on one timeline. Not one peer for both ways: in a loop of two clients JACK
# carries one of the two connections a period late, which would read as a
# period on every click.
follow() {
  local name=$1 bpm=$2 step_bpm=$3 step_beat=$4 jitter=$5
  python3 - "$work/$name.script" "$work/$name.ideal" "$bpm" "$step_bpm" "$step_beat" "$jitter" "$ms" <<'PY'
import random, sys
script, ideal, bpm, step_bpm, step_beat, jitter, ms = sys.argv[1:]
bpm, step_bpm, step_beat, jitter, ms = float(bpm), float(step_bpm), int(step_beat), float(jitter), float(ms)
random.seed(31)
t, times = 5001.0, []
k = 0
while t < 5000 + ms:
    times.append(t)
    t += 60000.0 / (24 * (step_bpm if step_bpm > 0 and k >= 24 * step_beat else bpm))
    k += 1
with open(ideal, "w") as f:
    f.write("".join("%.6f\n" % x for x in times))
with open(script, "w") as f:
    f.write("@5000 FA\n")
    f.write("".join("@%.6f F8\n" % (x + random.uniform(-jitter, jitter)) for x in times))
    f.write("@%.6f FC\n" % (times[-1] + 5))
PY
  "$peer" -n zbt_master -s -t $((ms + 5500)) -f "$work/$name.script" > "$work/$name.sent" 2> "$work/$name.err" &
  local master=$!
  for _ in $(seq 1 50); do grep -q ready "$work/$name.err" && break; sleep 0.1; done
  "$peer" -n zbt_rec -i zbt_master:out -t $((ms + 5500)) > "$work/$name.rec" 2> "$work/$name.rec.err" &
  local rec=$!
  for _ in $(seq 1 50); do grep -q ready "$work/$name.rec.err" && break; sleep 0.1; done
  start_zindo zbt_master:out zbt_rec:in
  choose ClickParser
  wait "$master" "$rec"
  stop_zindo
  cp "$work/zindo.out" "$work/$name.zindo.out"
  echo "ClickParser following $name: $($py follow "$work/$name.rec" "$work/$name.sent" "$work/$name.ideal" 2 $step_beat)"
}
follow steady 120 0 -1 0
follow step 120 140 16 0
follow jittered 120 0 -1 0.5

# ClickParser on its own time.
"$peer" -n zbt_rec -w -t $ms > "$work/own.rec" 2> "$work/own.err" &
rec=$!
for _ in $(seq 1 50); do grep -q ready "$work/own.err" && break; sleep 0.1; done
start_zindo nothing zbt_rec:in
choose ClickParser
wait "$rec"
stop_zindo
echo "ClickParser on its own time at 120 BPM: $($py grid "$work/own.rec" 120)"

# The baseline of following: a reaction, one period late.
"$peer" -n zbt_echo -e -t 15000 > /dev/null 2> "$work/echo.err" &
echo_pid=$!
for _ in $(seq 1 50); do grep -q ready "$work/echo.err" && break; sleep 0.1; done
latency_test zbt_echo:in zbt_echo:out
kill "$echo_pid" 2> /dev/null
wait "$echo_pid" 2> /dev/null
echo "baseline, a click sent as its beat's clock arrives: late by ${jack_avg:-?} ms (jack_midi_latency_test average)"
