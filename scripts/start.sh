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

bash "$here/scripts/install-deps.sh"
mkdir -p "$here/build"
# Warnings stay warnings here: a newer compiler's new warning must not stop a
# musician from playing. The test command builds with warnings as errors.
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZINDO_TESTS=OFF -DZINDO_WERROR=OFF > "$here/build/release.configure.log" 2>&1 ||
  { cat "$here/build/release.configure.log"; exit 1; }
ninja -C "$here/build/release" zindo > "$here/build/release.build.log" 2>&1 ||
  { tail -n 40 "$here/build/release.build.log"; exit 1; }
export ZINDO_MIDI="${ZINDO_MIDI:-synth?,virtual}"
# "zindo" matches "Zindo Synth" first, and "Zindo virtual out" when it is absent.
[ $# -eq 0 ] && set -- virtual zindo
exec "$here/build/release/zindo" "$@"
