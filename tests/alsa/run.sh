#!/usr/bin/env bash
# The ALSA end-to-end tests: the program's ALSA sequencer backend, driven as a
# user drives it, inside a throwaway qemu guest that has a real sound core (this
# machine's kernel may have none). The guest's own tools play and record.
#   usage: tests/alsa/run.sh BUILD_DIR [CHECK_NAME_FRAGMENT]
# The guest comes from ../shared/alsa-vm beside the repository (or from
# $ZINDO_ALSA_VM); without it the tests are skipped with a line that says so.
# BUILD_DIR holds the built zindo (sanitizer builds run as they are: the guest
# gets their runtime libraries too) and, when built, tests/devices_tests,
# whose AlsaLongSend tests run there as one check. Prints one PASS or FAIL line per check and,
# as its last line, "alsa: N passed, N failed".
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
vm_dir=${ZINDO_ALSA_VM:-$repo/../shared/alsa-vm}
vm=$vm_dir/run-in-alsa-vm.sh

summary() {
    echo "alsa: $1 passed, $2 failed"
    exit $(($2 > 0))
}

if [ $# -lt 1 ]; then
    echo "usage: $0 BUILD_DIR [CHECK_NAME_FRAGMENT]" >&2
    summary 0 1
fi
if [ ! -f "$vm" ]; then
    echo "skipped: no ALSA guest to run the tests in ($vm_dir/run-in-alsa-vm.sh is absent)"
    summary 0 0
fi
build=$(cd "$1" 2> /dev/null && pwd) || { echo "alsa: no build directory $1"; summary 0 1; }
only=${2:-}
if [ ! -x "$build/zindo" ]; then
    echo "alsa: $build/zindo is missing: build the program first"
    summary 0 1
fi

# The guest sees only this directory: the binary, the scripts, the logs. Its
# ELF files are scanned for the libraries to copy in, so keep it small.
work=$build/alsa-e2e
rm -rf "$work"
mkdir -p "$work"
cp "$build/zindo" "$work/zindo"
cp "$here"/guest.sh "$here"/lib.sh "$here"/checks_*.sh "$work/"
# The device layer's own tests of long sends over the sequencer, where built.
if [ -x "$build/tests/devices_tests" ]; then cp "$build/tests/devices_tests" "$work/"; fi
# aseqnet (alsa-utils) for the check across machines; the guest's own tools lack it.
if command -v aseqnet > /dev/null; then cp "$(command -v aseqnet)" "$work/"; fi

bash "$vm" -t 600 "$work" bash guest.sh "$only" > "$work/guest.log" 2>&1
status=$?
cat "$work/guest.log"

passed=$(grep -c '^PASS ' "$work/guest.log")
failed=$(grep -c '^FAIL ' "$work/guest.log")
case $status in
    0 | 1) ;;
    124)
        echo "alsa: the guest ran out of time (see $work/guest.log)"
        failed=$((failed + 1))
        ;;
    *)
        echo "alsa: the guest failed (status $status; see $work/guest.log)"
        failed=$((failed + 1))
        ;;
esac
[ $((passed + failed)) -gt 0 ] || { echo "alsa: no check ran"; failed=1; }
summary "$passed" "$failed"
