#!/usr/bin/env bash
# Installs what is missing, builds Zindo Pelkwin and starts it. Without a
# ZINDO_MIDI setting of your own it runs on the built-in virtual loopback, so it
# works on a machine with no MIDI at all; ZINDO_MIDI=alsa,jack,virtual (or any
# part of that list) brings in the machine's MIDI ports. Arguments are passed on:
# the input and output node names.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

bash "$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZINDO_TESTS=OFF > /dev/null
ninja -C "$here/build/release" zindo > /dev/null
export ZINDO_MIDI="${ZINDO_MIDI:-virtual}"
exec "$here/build/release/zindo" "$@"
