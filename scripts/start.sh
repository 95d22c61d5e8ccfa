#!/usr/bin/env bash
# Installs what is missing, builds Zindo Pelkwin and starts it. Without a
# ZINDO_MIDI setting of your own it runs on the built-in virtual loopback, so it
# works on a machine with no MIDI at all; ZINDO_MIDI=alsa,jack,virtual (or any
# part of that list) brings in the machine's MIDI ports. Arguments are passed on:
# the input and output node names.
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
export ZINDO_MIDI="${ZINDO_MIDI:-virtual}"
exec "$here/build/release/zindo" "$@"
