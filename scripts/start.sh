#!/usr/bin/env bash
# Installs what is missing, builds Zindo Pelkwin and starts it. Without a
# ZINDO_MIDI setting of your own it runs on the built-in virtual loopback and,
# when an audio output answers, the built-in synthesizer "Zindo Synth" (quietly
# left out when none does), so it works and sounds on a machine with no MIDI at
# all; ZINDO_MIDI=alsa,jack,synth,virtual (or any part of that list) brings in
# the machine's MIDI ports. Arguments are passed on: the input and output node
# names. Without them the input is the loopback and the output the synthesizer,
# or the loopback where there is no sound, so the first screen has no Warning.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

say() { echo "start.sh: $*"; }

say "checking the Debian packages Zindo needs (installing what is missing)..."
bash "$here/scripts/install-deps.sh"
mkdir -p "$here/build"
# Warnings stay warnings here: a newer compiler's new warning must not stop a
# musician from playing. The test command builds with warnings as errors.
say "configuring the build in build/release..."
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZINDO_TESTS=OFF -DZINDO_WERROR=OFF > "$here/build/release.configure.log" 2>&1 ||
  { cat "$here/build/release.configure.log"; exit 1; }
say "building build/release/zindo and build/release/tools/zindo_peer (the first build takes a minute or so; log: build/release.build.log)..."
# ninja's progress, a line at each quarter of the steps. zindo_peer is the
# JACK tool README.md's JACK section names.
if ! ninja -C "$here/build/release" zindo zindo_peer 2>&1 | tee "$here/build/release.build.log" |
  awk -F'[][/]' '/^\[[0-9]+\/[0-9]+\]/ && $3 > 0 { q = int(4 * $2 / $3)
    if (q > last) { last = q; printf "start.sh:   %d of %d steps\n", $2, $3; fflush() } }'; then
  tail -n 40 "$here/build/release.build.log"
  exit 1
fi
export ZINDO_MIDI="${ZINDO_MIDI:-synth?,virtual}"
# "zindo" matches "Zindo Synth" first, and "Zindo virtual out" when it is absent.
[ $# -eq 0 ] && set -- virtual zindo
say "starting build/release/zindo $* (ZINDO_MIDI=$ZINDO_MIDI)"
exec "$here/build/release/zindo" "$@"
