#!/usr/bin/env bash
# Installs the Debian packages Zindo needs to build, run and be tested, when any
# is missing. Quiet and quick when everything is there already.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libasound2-dev libjack-jackd2-dev libfluidsynth-dev
  jackd2 alsa-utils
  pipewire pipewire-jack wireplumber dbus
  # The small General MIDI SoundFont (6 MB). The tests hold with any GM
  # SoundFont, FluidR3_GM too (fluid-soundfont-gm, which FluidSynth
  # recommends and which then becomes default-GM.sf2), so that one is not
  # needed here.
  timgm6mb-soundfont
  clang libclang-rt-14-dev clang-format
  python3 python3-mido python3-matplotlib abcmidi libportsmf-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
# jackd2 asks about real-time priority unless told not to.
echo "jackd2 jackd/tweak_rt_limits boolean false" | $sudo debconf-set-selections 2>/dev/null || true
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
