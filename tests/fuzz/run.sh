#!/usr/bin/env bash
# Builds the MIDI file reader's fuzz target with clang and runs it for a while
# (30 seconds unless told otherwise) from the project's seed corpus. Exits
# non-zero when the fuzzer finds a crash, a leak or undefined behaviour; the
# input that caused it is left in the build directory.
#
#   tests/fuzz/run.sh [seconds]
set -euo pipefail

seconds=${1:-30}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${ZINDO_FUZZ_BUILD:-$root/build-fuzz}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZINDO_FUZZ=ON -DZINDO_TESTS=OFF -DZINDO_WERROR=ON > /dev/null
ninja -C "$build" midi_file_fuzz > "$build/fuzz-build.log" 2>&1 || { tail -n 40 "$build/fuzz-build.log"; exit 1; }

seeds="$build/fuzz-seeds"
corpus="$build/fuzz-corpus"
rm -rf "$seeds"
mkdir -p "$corpus"
/usr/bin/python3 "$root/tests/fuzz/make_corpus.py" "$seeds"

cd "$build"
./tests/fuzz/midi_file_fuzz -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$corpus" "$seeds"
