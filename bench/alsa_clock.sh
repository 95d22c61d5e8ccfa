#!/usr/bin/env bash
# ClockParser over ALSA, inside the throwaway guest that has a sequencer (this
# machine's kernel may have none): the program sends its clock to "Midi
# Through" at ZINDO_TEMPO (default 120) and bench/alsa_clock records it off
# Midi Through's other side, stamped by the sequencer's queue on arrival.
# Figures (bench/beat_timing.py clock): the clocks' mean interval against
# 60 / (24 x BPM) and their p99 distance from that grid (its phase the median).
# Baseline, in the same guest run: alsa_clock's own plain timer loop sending
# F8 to Midi Through at the same tempo, recorded the same way, and how late
# that loop woke. Timing in the guest is software-emulated (qemu TCG): only
# the comparison with the baseline means anything.
#   bench/alsa_clock.sh BUILD_DIR [SECONDS, default 20] [BPM, default 120]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
vm_dir=${ZINDO_ALSA_VM:-$repo/../shared/alsa-vm}
build=$(cd "${1:?usage: $0 BUILD_DIR [SECONDS] [BPM]}" && pwd)
seconds=${2:-20}
bpm=${3:-120}
if [ ! -f "$vm_dir/run-in-alsa-vm.sh" ]; then
    echo "skipped: no ALSA guest ($vm_dir/run-in-alsa-vm.sh is absent)"
    exit 0
fi
work=$build/alsa-clock-bench
rm -rf "$work"
mkdir -p "$work"
cp "$build/zindo" "$build/bench/alsa_clock" "$work/" || exit 1
cat > "$work/guest.sh" << 'GUEST'
set -u
seconds=$1 bpm=$2
export ZINDO_MIDI=alsa TERM=dumb NO_COLOR=
wait_for() {  # wait_for TEXT FILE
    for _ in $(seq 1 400); do grep -qF -- "$1" "$2" 2> /dev/null && return 0; sleep 0.1; done
    echo "gave up waiting for \"$1\" in $2"
    return 1
}
# ClockParser: the recorder listens first, for the run and a margin.
./alsa_clock $((seconds + 8)) > clock.rec 2> clock.err &
rec=$!
wait_for ready clock.err
# The shared folder takes no fifo: the menu's is in the guest's /tmp.
fifo=$(mktemp -u /tmp/zindo.in.XXXXXX)
mkfifo "$fifo" || exit 1
ZINDO_TEMPO=$bpm ./zindo "VirMIDI 0-0" "Midi Through" < "$fifo" > zindo.out 2>&1 &
zindo=$!
exec 3> "$fifo"
wait_for "0. exit" zindo.out
n=$(sed -n "s/^\t *\([0-9][0-9]*\)\. ClockParser\$/\1/p" zindo.out | head -n 1)
echo "$n" >&3
wait_for "ClockParser now active" zindo.out
sleep "$seconds"
echo >&3
sleep 1
echo 0 >&3
exec 3>&-
wait "$zindo"
echo "zindo status $?"
wait "$rec"
# The baseline: the same recorder, sending from its timer loop.
./alsa_clock "$seconds" "$bpm" > base.rec 2> base.err
echo "baseline status $?"
GUEST
bash "$vm_dir/run-in-alsa-vm.sh" -t $((2 * seconds + 200)) "$work" bash guest.sh "$seconds" "$bpm" > "$work/guest.log" 2>&1
status=$?
if [ "$status" -ne 0 ] || [ ! -s "$work/clock.rec" ] || [ ! -s "$work/base.rec" ]; then
    echo "alsa_clock: the guest run failed (status $status); see $work/guest.log"
    cat "$work/guest.log"
    exit 1
fi
py="python3 $here/beat_timing.py"
echo "ALSA guest (qemu TCG: software-emulated timing), ${seconds} s at $bpm BPM, stamps of the sequencer's queue"
echo "ClockParser over ALSA to Midi Through at $bpm BPM: $($py clock "$work/clock.rec" "$bpm")"
echo "baseline, a timer loop sending F8 to Midi Through at $bpm BPM: $($py clock "$work/base.rec" "$bpm")"
echo "baseline $(grep '^timer loop' "$work/base.err")"
# Where the sends land shows in the commonest intervals.
for f in clock base; do
    python3 -c "import sys; sys.path.insert(0, '$here'); import serial_clock as s; print('$f', s.intervals([float(l.split()[0]) for l in open('$work/$f.rec')]))"
done
