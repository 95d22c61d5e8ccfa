#!/usr/bin/env bash
# The JACK process callback's cost with every input through the one decoder
# and system exclusive written once into the receive buffers, beside the same
# flood on the program as it was before (a baseline built in this run from
# BASE, by default a8d906c: main just before the one decoder came in): notes
# every millisecond and a 7,000-byte system exclusive every 20 ms, console
# stalled (bench/jack_process_cost.sh). Both programs are fed by this build's
# zindo_peer. Rounds alternate between the two programs; each figure is the
# median of the rounds, and the ratio new / baseline.
# Target: p99 and maximum no worse than 10% (ratio <= 1.1).
#   bench/jack_input_cost.sh [BUILD_DIR] [ROUNDS, default 3] [SECONDS, default 10] [BASE]
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/release}
rounds=${2:-3}
seconds=${3:-10}
base=${4:-a8d906c}
if [ ! -x "$build/zindo" ] || [ ! -x "$build/tools/zindo_peer" ] || [ ! -x "$build/tools/zindo_stamps" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZINDO_TESTS=OFF > /dev/null &&
    ninja -C "$build" -j4 zindo zindo_peer zindo_stamps > /dev/null || { echo "build failed" >&2; exit 1; }
fi
git -C "$here" rev-parse -q --verify "$base^{commit}" > /dev/null ||
  { echo "no commit $base here to build the baseline from (a shallow clone?)" >&2; exit 1; }
old=${TMPDIR:-/tmp}/zindo-base-$(git -C "$here" rev-parse --short "$base")
if [ ! -x "$old/build/zindo" ]; then
  rm -rf "$old"
  mkdir -p "$old/src"
  git -C "$here" archive "$base" | tar -x -C "$old/src" &&
    cmake -S "$old/src" -B "$old/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZINDO_TESTS=OFF > /dev/null &&
    ninja -C "$old/build" -j4 zindo > /dev/null || { echo "baseline build failed" >&2; exit 1; }
fi
# The baseline program beside this build's peer and tools, so that only the
# program differs between the rounds.
mkdir -p "$old/run/tools"
ln -sf "$old/build/zindo" "$old/run/zindo"
for t in zindo_peer zindo_stamps; do ln -sf "$(cd "$build" && pwd)/tools/$t" "$old/run/tools/$t"; done
figures() {  # figures BUILD: "p99 max" of one round
  bash "$here/bench/jack_process_cost.sh" "$1" "$seconds" 7000 |
    sed -nE 's/.*p99 ([0-9]+) us, max ([0-9]+) us.*/\1 \2/p'
}
new_p99=() new_max=() old_p99=() old_max=()
for ((r = 0; r < rounds; r++)); do
  read -r p m <<< "$(figures "$old/run")"; old_p99+=("$p"); old_max+=("$m")
  read -r p m <<< "$(figures "$build")"; new_p99+=("$p"); new_max+=("$m")
  echo "round $((r + 1)): baseline p99 ${old_p99[-1]} us max ${old_max[-1]} us; new p99 ${new_p99[-1]} us max ${new_max[-1]} us"
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
op=$(median "${old_p99[@]}") om=$(median "${old_max[@]}") np=$(median "${new_p99[@]}") nm=$(median "${new_max[@]}")
echo "baseline ($(git -C "$here" rev-parse --short "$base")): p99 $op us, max $om us"
echo "new: p99 $np us, max $nm us"
if [ -z "$op" ] || [ -z "$om" ] || [ -z "$np" ] || [ -z "$nm" ]; then
  echo "ratio new / baseline: not measured (a round gave no figures; see above)"
  exit 1
fi
awk -v a="$np" -v b="$op" -v c="$nm" -v d="$om" 'BEGIN {
  r1 = b > 0 ? a / b : 0; r2 = d > 0 ? c / d : 0
  printf "ratio new / baseline: p99 %.2f, max %.2f (target <= 1.1: %s)\n", r1, r2, (r1 <= 1.1 && r2 <= 1.1) ? "met" : "MISSED" }'
