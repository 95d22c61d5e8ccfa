#!/usr/bin/env bash
# Builds Zindo Pelkwin and runs every test:
#  1. the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer, with a
#     JACK server of its own on the dummy driver for the end-to-end tests over JACK,
#     and those tests again over a PipeWire of their own (tests/pipewire/run.sh);
#  2. the concurrency tests under ThreadSanitizer;
#     both ctest runs in a /dev/shm of their own (tests/support/private-shm.sh),
#     so that their JACK servers and clients neither see nor disturb the user's
#     own JACK session and the database all the user's JACK servers share; the
#     tests that start servers of their own take turns for JACK's few server
#     slots (tests/jack-servers.json), and a JACK test that cannot have its
#     server fails rather than skips; leaks inside libraries the project does
#     not own are suppressed (tests/lsan.supp);
#  3. a short run of the MIDI file reader's fuzz target;
#  4. an optimised build with the tests and benchmarks, every benchmark run
#     briefly (scripts/bench.sh --scale 0.02 --no-jack);
#  5. the ALSA end-to-end tests inside a guest, where ../shared/alsa-vm exists;
#  6. the layering of the folders (scripts/check-layers.py) and the layout of
#     the lines changed on this branch (scripts/check-format.sh).
# Ends with one line "N passed, N failed, N skipped" (a skipped test is not
# counted as passed).
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
passed=0
failed=0
skipped=0
log_dir="$here/build/test-logs"

# One ctest run inside the private /dev/shm (test.sh --ctest LOG CTEST-ARGS...):
# a JACK server of the tests' own, named so that it meets neither a server the
# user runs nor the Zindos and clients on it, then ctest, then the server
# stopped.
if [ "${1:-}" = --ctest ]; then
  log=$2
  shift 2
  export JACK_DEFAULT_SERVER="zindo-test-$$"
  export ZINDO_JACK_SLOT_PREFIX="zindo-test-$$-slot-"
  export ZINDO_JACK_REQUIRED=1
  jack_log="$log_dir/jackd-$$.log"
  jack_started=0
  if ZINDO_JACK_LOG="$jack_log" bash "$here/scripts/jack-dummy.sh" start 2>> "$log"; then
    jack_started=1
  else
    echo "the tests' JACK server did not start (see $jack_log): the tests over JACK fail" | tee -a "$log"
  fi
  stop_jack() { [ "$jack_started" = 1 ] && bash "$here/scripts/jack-dummy.sh" stop; }
  trap stop_jack EXIT
  ctest --resource-spec-file "$here/tests/jack-servers.json" "$@" 2>&1 | tee -a "$log" |
    grep -E -v '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed'
  exit 0
fi

bash "$here/scripts/install-deps.sh" || exit 1
mkdir -p "$log_dir"

# Adds the counts of a ctest log to the totals. ctest counts a skipped test
# among those passed; here it counts as skipped.
count_ctest() {
  local line total fails skips
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1)
  if [ -z "$line" ]; then
    failed=$((failed + 1))
    return
  fi
  fails=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  skips=$(grep -c -E '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$1")
  passed=$((passed + total - fails - skips))
  failed=$((failed + fails))
  skipped=$((skipped + skips))
}

# A ctest run in a /dev/shm of its own: run_ctest LOG CTEST-ARGS...
run_ctest() {
  local log=$1
  shift
  : > "$log"
  bash "$here/tests/support/private-shm.sh" bash "$here/scripts/test.sh" --ctest "$log" "$@"
}

# Leaks inside libraries the project does not own, each with its reason; a
# leak in the project's own code still fails its test. (The PipeWire pass has
# a file of its own, for PipeWire's libraries: LeakSanitizer reads only one.)
lsan_options="suppressions=$here/tests/lsan.supp:print_suppressions=0"

build() {  # build DIR [cmake args...]
  local dir=$1
  shift
  cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZINDO_WERROR=ON "$@" > "$dir.configure.log" 2>&1 &&
    ninja -C "$dir" > "$dir.build.log" 2>&1
}

mkdir -p "$here/build"
echo "== AddressSanitizer + UndefinedBehaviorSanitizer: building"
if build "$here/build/asan" -DZINDO_SANITIZE=address; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer: all tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS="$lsan_options" \
    run_ctest "$log_dir/asan.log" --test-dir "$here/build/asan" -j "$jobs" --output-on-failure --timeout 300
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
    run_ctest "$log_dir/tsan.log" --test-dir "$here/build/tsan" -L concurrency -j "$jobs" --output-on-failure --timeout 300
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
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
