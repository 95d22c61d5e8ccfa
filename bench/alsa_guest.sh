#!/usr/bin/env bash
# The ALSA benchmarks, inside the throwaway guest that has a sequencer (this
# machine's kernel may have none): alsa_dump_lateness (scheduler lateness
# while a 1 MiB dump goes out over ALSA, beside nothing flowing) and
# alsa_stamps (arrival stamps against CLOCK_MONOTONIC over a long run).
# Timing in the guest is emulated: only the ratios within one run mean
# anything.
#   bench/alsa_guest.sh BUILD_DIR [STAMP_SECONDS, default 600]
# The guest comes from ../shared/alsa-vm beside the repository (or from
# $ZINDO_ALSA_VM); without it the benchmarks are skipped with a line that
# says so.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
vm_dir=${ZINDO_ALSA_VM:-$repo/../shared/alsa-vm}
build=$(cd "${1:?usage: $0 BUILD_DIR [STAMP_SECONDS]}" && pwd)
seconds=${2:-600}
if [ ! -f "$vm_dir/run-in-alsa-vm.sh" ]; then
    echo "skipped: no ALSA guest ($vm_dir/run-in-alsa-vm.sh is absent)"
    exit 0
fi
work=$build/alsa-bench
rm -rf "$work"
mkdir -p "$work"
cp "$build/bench/alsa_dump_lateness" "$build/bench/alsa_stamps" "$work/" || exit 1
bash "$vm_dir/run-in-alsa-vm.sh" -t $((seconds + 300)) "$work" \
    bash -c "./alsa_dump_lateness && ./alsa_stamps $seconds"
