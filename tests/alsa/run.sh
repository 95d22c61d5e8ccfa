#!/usr/bin/env bash
# The ALSA backend end to end, inside a throwaway guest that has the ALSA
# sequencer (../shared/alsa-vm): the program built in BUILD_DIR runs there as a
# user runs it, wired with aconnect. Prints the guest's per-case lines, then
# "alsa: N passed, N failed". Skips (0 passed, 0 failed) where there is no guest.
#   tests/alsa/run.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: run.sh BUILD_DIR}
vm="$here/../shared/alsa-vm/run-in-alsa-vm.sh"
if [ ! -f "$vm" ] || [ ! -x "$build/zindo" ]; then
  echo "alsa: skipped (no guest at $vm, or no $build/zindo)"
  echo "alsa: 0 passed, 0 failed"
  exit 0
fi
work=$(mktemp -d /tmp/zindo-alsa.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$build/zindo" "$here/tests/alsa/guest.sh" "$work/"
# The sanitizers' leak check cannot run under the guest's ptrace-free kernel
# any worse than here, but it slows the emulated machine: the test is of MIDI.
out=$(ASAN_OPTIONS=detect_leaks=0 bash "$vm" -t 400 -x /usr/bin/grep -x /usr/bin/tr -x /usr/bin/sed -x /usr/bin/seq \
  "$work" "ASAN_OPTIONS=detect_leaks=0 bash ./guest.sh" 2>&1)
status=$?
echo "$out"
passed=$(grep -c '^ok ' <<< "$out")
failed=$(grep -c '^FAIL ' <<< "$out")
if [ "$status" -ne 0 ] || [ $((passed + failed)) -eq 0 ]; then
  echo "alsa: the guest did not run the cases (status $status)"
  failed=$((failed + 1))
fi
echo "alsa: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
