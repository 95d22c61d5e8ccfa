#!/usr/bin/env bash
# The end-to-end tests over JACK, run again over PipeWire's JACK: a PipeWire
# of this script's own (headless: pipewire and wireplumber under
# dbus-run-session, with a runtime folder and, where the system lets it, a
# /dev/shm of their own, so that it meets no desktop's PipeWire and no jackd),
# its quantum forced to 64 frames as the jackd of the test command has it,
# and every test program started through pw-jack, so that Zindo, zindo_peer
# and JACK's tools all talk to it.
#
#   tests/pipewire/run.sh BUILD_DIR [GTEST_FILTER]
#
# The tests are those of e2e_jack_unit_tests that play over the one server
# they are given; those that start, kill or restart jackd servers of their own
# (JackServer, JackTiming, JackSysexOut, JackAbsent) have no meaning here and
# are left out. Then LatencyParser runs through Zindo's own ports joined, and
# its summary line is checked against its CSV file. Ends with "pipewire: N
# passed, N failed" (a test that skips counts as failed: here the server must
# answer). Debian 12's packages:
# pipewire, pipewire-jack, wireplumber, dbus.
set -uo pipefail

build=${1:?usage: run.sh BUILD_DIR [GTEST_FILTER]}
build=$(cd "$build" && pwd)
# octave_parser's test is left out too: its peer releases the key with a note
# on of velocity 0, which PipeWire hands on as a note off, and a note off does
# not release octave_parser's repeats (README.md, "PipeWire").
filter=${2:-'JackParsers.*:JackDevices.*:JackTest.*:JackConsole.*:JackHotplug.*:JackRecorder.*:JackScores.*:-JackParsers.OctaveParserRepeatsEverySeventyFiveMillisecondsUntilTheRelease'}
here=$(cd "$(dirname "$0")" && pwd)
tests="$build/tests/e2e_jack_unit_tests"

say() { echo "pipewire: $*"; }
finish() {  # finish PASSED FAILED
  say "$1 passed, $2 failed"
  [ "$2" -eq 0 ]
  exit
}

for tool in pipewire wireplumber pw-jack pw-metadata dbus-run-session; do
  if ! command -v "$tool" > /dev/null; then
    say "$tool is not installed (Debian packages pipewire, pipewire-jack, wireplumber, dbus)"
    finish 0 1
  fi
done
[ -x "$tests" ] || { say "no $tests: build the tests first"; finish 0 1; }

# Inside a /dev/shm of its own where unshare may make one (root, or user
# namespaces); otherwise beside the system's, which PipeWire does not use for
# a registry as jackd does.
if [ -z "${ZINDO_PW_INSIDE:-}" ]; then
  export ZINDO_PW_INSIDE=1
  if unshare --mount --propagation private true 2> /dev/null; then
    exec unshare --mount --propagation private bash -c 'mount -t tmpfs tmpfs /dev/shm && exec bash "$0" "$@"' \
      "$0" "$build" "$filter"
  fi
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] || [ "${ZINDO_PW_INSIDE}" = 1 ]; then
  export ZINDO_PW_INSIDE=2
  exec dbus-run-session -- bash "$0" "$build" "$filter" 2> >(grep -v 'Failed to set fd limit' >&2)
fi

runtime=$(mktemp -d "${TMPDIR:-/tmp}/zindo-pipewire.XXXXXX")
chmod 700 "$runtime"
export XDG_RUNTIME_DIR="$runtime"
# Whatever names a jackd or another PipeWire for the tests is not ours.
unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR
export JACK_DEFAULT_SERVER="zindo-pipewire-$$"  # the tests' turns (lock files) apart from jackd's
export JACK_NO_START_SERVER=1
# Tests that meet what PipeWire does otherwise than jackd ask for this.
export ZINDO_E2E_PIPEWIRE=1
# What PipeWire's JACK library keeps until a client ends is not counted
# against the sanitized programs.
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
logs="${ZINDO_PW_LOGS:-$build/pipewire-logs}"  # another folder for a second run at once
mkdir -p "$logs"

pipewire > "$logs/pipewire.log" 2>&1 &
pw_pid=$!
wireplumber > "$logs/wireplumber.log" 2>&1 &
wp_pid=$!
stop() {
  kill "$wp_pid" "$pw_pid" 2> /dev/null
  wait "$wp_pid" "$pw_pid" 2> /dev/null
  rm -rf "$runtime"
}
trap stop EXIT

answered=0
for _ in $(seq 1 100); do
  if timeout 5 pw-jack jack_lsp > /dev/null 2>&1 && pw-metadata -n settings > /dev/null 2>&1; then
    answered=1
    break
  fi
  sleep 0.1
done
if [ "$answered" = 0 ]; then
  say "PipeWire did not answer; see $logs/pipewire.log"
  tail -n 20 "$logs/pipewire.log"
  finish 0 1
fi
# The quantum (JACK's period) as the test command's jackd has it: 64 frames
# at 48 kHz. A user sets it the same way, or with PIPEWIRE_QUANTUM=64/48000.
pw-metadata -n settings 0 clock.force-rate 48000 > /dev/null
pw-metadata -n settings 0 clock.force-quantum 64 > /dev/null
for _ in $(seq 1 50); do
  [ "$(pw-jack jack_bufsize 2> /dev/null)" = 64 ] && break
  sleep 0.1
done
say "PipeWire $(pipewire --version | sed -n 's/^Linked with libpipewire //p') in $runtime, period $(pw-jack jack_bufsize 2> /dev/null) frames at $(pw-jack jack_samplerate 2> /dev/null) Hz"
say "running e2e_jack_unit_tests --gtest_filter=$filter"

pw-jack "$tests" --gtest_filter="$filter" > "$logs/tests.log" 2>&1
status=$?
grep -E '^\[ *(OK|FAILED|SKIPPED) *\] .* \([0-9]+ ms\)$' "$logs/tests.log" | sed 's/^/pipewire:   /'
passed=$(grep -cE '^\[ +OK \]' "$logs/tests.log")
failed=$(grep -E '^\[  FAILED  \] [A-Za-z]' "$logs/tests.log" | sed -E 's/ \(.*//; s/, where .*//' | sort -u | wc -l)
skipped=$(grep -E '^\[  SKIPPED \] [A-Za-z]' "$logs/tests.log" | sort -u | wc -l)
if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then
  say "the test program ended with status $status; see $logs/tests.log"
  failed=1
fi
[ "$skipped" -eq 0 ] || say "$skipped skipped: over PipeWire every test must run"
failed=$((failed + skipped))

# LatencyParser over PipeWire, as a user runs it: Zindo's own ports joined by
# pw-jack jack_connect, two seconds of probes, then its summary, its CSV file
# and the two agreeing.
latency_over_pipewire() {
  local work zindo_pid number
  work=$(mktemp -d "${TMPDIR:-/tmp}/zindo-pipewire-latency.XXXXXX")
  mkfifo "$work/in"
  (cd "$work" && exec env -u ZINDO_CLIENT_NAME ZINDO_MIDI=jack NO_COLOR= pw-jack timeout 60 "$build/zindo" \
    "Zindo Pelkwin:in" "Zindo Pelkwin:out" < in > out 2>&1) &
  zindo_pid=$!
  exec 3> "$work/in"
  wait_for() { for _ in $(seq 1 300); do grep -q "$1" "$work/out" && return 0; sleep 0.1; done; return 1; }
  local ok=1
  if wait_for $'^\t 0. exit$'; then
    sleep 0.2
    number=$(sed -n -E 's/^\t *([0-9]+)\. LatencyParser$/\1/p' "$work/out" | head -n 1)
    echo "$number" >&3
    if wait_for "LatencyParser now active" && pw-jack jack_connect "Zindo Pelkwin:out" "Zindo Pelkwin:in"; then
      sleep 2
      echo >&3
      wait_for "LatencyParser wrote" || ok=0
    else
      ok=0
    fi
  else
    ok=0
  fi
  echo 0 >&3
  exec 3>&-
  wait "$zindo_pid"
  local csv
  csv=$(ls "$work"/latency-*.csv 2> /dev/null | head -n 1)
  if [ "$ok" = 1 ] && [ -n "$csv" ] && python3 - "$work/out" "$csv" <<'CHECK'
import csv, re, sys
out = open(sys.argv[1]).read()
m = re.search(r"round trips: (\d+) answered, (\d+) lost; min ([\d.]+) ms, median ([\d.]+) ms, mean ([\d.]+) ms", out)
rows = list(csv.DictReader(open(sys.argv[2])))
trips = [float(r["round_trip_ms"]) for r in rows if r["answered_us"]]
lost = [r for r in rows if not r["answered_us"]]
ok = (m is not None and int(m.group(1)) >= 10 and int(m.group(1)) == len(trips) and int(m.group(2)) == len(lost)
      and abs(min(trips) - float(m.group(3))) < 0.0005 and abs(sum(trips) / len(trips) - float(m.group(5))) < 0.0015)
print("pipewire:   LatencyParser: " + (m.group(0) if m else "no summary") + " (the CSV file agrees)" * ok)
sys.exit(0 if ok else 1)
CHECK
  then
    passed=$((passed + 1))
    rm -rf "$work"
  else
    say "LatencyParser over PipeWire FAILED; its output and files are in $work"
    tail -n 20 "$work/out"
    failed=$((failed + 1))
  fi
}
latency_over_pipewire
finish "$passed" "$failed"
