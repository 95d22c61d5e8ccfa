#!/usr/bin/env bash
# Builds Zindo Pelkwin and runs every test:
#  1. the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer, with a
#     JACK server of its own on the dummy driver for the end-to-end tests over JACK,
#     and those tests again over a PipeWire of their own (tests/pipewire/run.sh);
#  2. the concurrency tests under ThreadSanitizer;
#  3. a short run of the MIDI file reader's fuzz target;
#  4. an optimised build with the tests and benchmarks, every benchmark run
#     briefly (scripts/bench.sh --scale 0.02 --no-jack);
#  5. the ALSA end-to-end tests inside a guest, where ../shared/alsa-vm exists;
#  6. the layering of the folders (scripts/check-layers.py) and the layout of
#     the lines changed on this branch (scripts/check-format.sh).
# Ends with one line "N passed, N failed".
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
passed=0
failed=0
log_dir="$here/build/test-logs"

bash "$here/scripts/install-deps.sh" || exit 1
mkdir -p "$log_dir"

# Adds the counts of a ctest log to the totals.
count_ctest() {
  local line total fails
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1)
  if [ -z "$line" ]; then
    failed=$((failed + 1))
    return
  fi
  fails=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + total - fails))
  failed=$((failed + fails))
}

build() {  # build DIR [cmake args...]
  local dir=$1
  shift
  cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZINDO_WERROR=ON "$@" > "$dir.configure.log" 2>&1 &&
    ninja -C "$dir" > "$dir.build.log" 2>&1
}

# A JACK server of the tests' own for the tests over JACK, named so that it
# meets neither a server the user runs nor the Zindos and clients on it.
export JACK_DEFAULT_SERVER="zindo-test-$$"
jack_started=0
if bash "$here/scripts/jack-dummy.sh" start; then jack_started=1; fi 2>/dev/null
stop_jack() { [ "$jack_started" = 1 ] && bash "$here/scripts/jack-dummy.sh" stop; }
trap stop_jack EXIT

mkdir -p "$here/build"
echo "== AddressSanitizer + UndefinedBehaviorSanitizer: building"
if build "$here/build/asan" -DZINDO_SANITIZE=address; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer: all tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$here/build/asan" -j "$jobs" --output-on-failure --timeout 300 \
    2>&1 | tee "$log_dir/asan.log" | grep -E -v '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed'
  count_ctest "$log_dir/asan.log"
else
  echo "build failed: see $here/build/asan.build.log"; tail -n 40 "$here/build/asan.build.log"
  failed=$((failed + 1))
fi

# The end-to-end tests over JACK once more, over a PipeWire of their own
# (tests/pipewire/run.sh says which).
if [ -f "$here/tests/pipewire/run.sh" ] && [ -x "$here/build/asan/tests/e2e_jack_unit_tests" ]; then
  echo "== PipeWire: the end-to-end tests over JACK, through pw-jack"
  bash "$here/tests/pipewire/run.sh" "$here/build/asan" 2>&1 | tee "$log_dir/pipewire.log" | grep -E -v '^pipewire: +\[ +OK'
  line=$(grep -E '^pipewire: [0-9]+ passed, [0-9]+ failed' "$log_dir/pipewire.log" | tail -n 1)
  if [ -n "$line" ]; then
    passed=$((passed + $(sed -E 's/pipewire: ([0-9]+) passed.*/\1/' <<<"$line")))
    failed=$((failed + $(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")))
  else
    failed=$((failed + 1))
  fi
fi

echo "== ThreadSanitizer: building the concurrency tests"
if build "$here/build/tsan" -DZINDO_SANITIZE=thread -DZINDO_TEST_SET=concurrency; then
  echo "== ThreadSanitizer: concurrency tests"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir "$here/build/tsan" -L concurrency -j "$jobs" --output-on-failure --timeout 300 \
    2>&1 | tee "$log_dir/tsan.log" | grep -E -v '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed'
  count_ctest "$log_dir/tsan.log"
else
  echo "build failed: see $here/build/tsan.build.log"; tail -n 40 "$here/build/tsan.build.log"
  failed=$((failed + 1))
fi

if [ -x "$here/tests/fuzz/run.sh" ] || [ -f "$here/tests/fuzz/run.sh" ]; then
  echo "== Fuzzing the MIDI file reader briefly"
  if ZINDO_FUZZ_BUILD="$here/build/fuzz" timeout 600 bash "$here/tests/fuzz/run.sh" 30 \
      > "$log_dir/fuzz.log" 2>&1; then
    passed=$((passed + 1)); echo "fuzz: passed"
  else
    failed=$((failed + 1)); echo "fuzz: FAILED"; tail -n 40 "$log_dir/fuzz.log"
  fi
fi

# Every benchmark and tool, in the optimised build a user makes (with the
# tests, so that the optimiser's own warnings are seen here first), each run
# briefly so that what the README names cannot rot.
echo "== Optimised build with tests and benchmarks; every benchmark, briefly"
if build "$here/build/release-check" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZINDO_BENCH=ON; then
  if bash "$here/scripts/bench.sh" --scale 0.02 --no-jack --build "$here/build/release-check" \
      > "$log_dir/bench.log" 2>&1 && ! grep -q '(exit status' "$log_dir/bench.log"; then
    passed=$((passed + 1)); echo "benchmarks: passed"
  else
    failed=$((failed + 1)); echo "benchmarks: FAILED"; tail -n 40 "$log_dir/bench.log"
  fi
else
  echo "build failed: see $here/build/release-check.build.log"; tail -n 40 "$here/build/release-check.build.log"
  failed=$((failed + 1))
fi

if [ -f "$here/tests/alsa/run.sh" ]; then
  echo "== ALSA end to end, inside a guest"
  bash "$here/tests/alsa/run.sh" "$here/build/asan" 2>&1 | tee "$log_dir/alsa.log"
  line=$(grep -E '^alsa: [0-9]+ passed, [0-9]+ failed' "$log_dir/alsa.log" | tail -n 1)
  if [ -n "$line" ]; then
    passed=$((passed + $(sed -E 's/alsa: ([0-9]+) passed.*/\1/' <<<"$line")))
    failed=$((failed + $(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")))
  fi
fi

# A check script: one test, passed when it exits with 0.
check() {  # check NAME COMMAND...
  local name=$1
  shift
  if "$@" > "$log_dir/$name.log" 2>&1; then
    passed=$((passed + 1)); tail -n 1 "$log_dir/$name.log"
  else
    failed=$((failed + 1)); tail -n 40 "$log_dir/$name.log"
  fi
}
echo "== Layers and layout"
check layers python3 "$here/scripts/check-layers.py"
check format bash "$here/scripts/check-format.sh"

echo
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
