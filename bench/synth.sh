#!/usr/bin/env bash
# The synthesizer's benchmarks (bench/synth_bench.cpp) with an audio output to
# play into: a JACK server of its own on the dummy driver (256-frame periods at
# 48 kHz, as a desktop's sound server might run), so that the synthesizer's
# audio thread really renders while the scheduler is measured.
#   bench/synth.sh [BUILD_DIR] [SECONDS per lateness run, default 4] [NOTES, default 60] [ROUNDS, default 5]
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/bench}
if [ ! -x "$build/bench/synth_bench" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZINDO_TESTS=OFF -DZINDO_BENCH=ON > /dev/null &&
    ninja -C "$build" synth_bench > /dev/null || { echo "build failed" >&2; exit 1; }
fi
export JACK_DEFAULT_SERVER=zindo-bench-synth-$$
export ZINDO_JACK_PERIOD=${ZINDO_JACK_PERIOD:-256}
bash "$here/scripts/jack-dummy.sh" start || { echo "no JACK server could be started" >&2; exit 1; }
trap 'bash "$here/scripts/jack-dummy.sh" stop' EXIT
ZINDO_SYNTH_AUDIO=jack "$build/bench/synth_bench" "${2:-4}" "${3:-60}" "${4:-5}" 2> /dev/null
