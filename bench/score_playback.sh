#!/usr/bin/env bash
# Playback accuracy of the two score parsers: key 60 held while zindo_peer
# records (frame-exact) the note-ons that come out, against the times the file
# itself gives through its tempo map (computed by mido, not by Zindo). The file
# is a seeded melody of NOTES notes, 1/64 to 1/16 notes apart, with three tempo
# changes. Deviations are taken after aligning the first onset, so a constant
# latency is left out and drift is not.
# Target: p99 deviation within one JACK period plus 1 ms.
#   bench/score_playback.sh [BUILD_DIR] [NOTES, default 300]
set -uo pipefail
source "$(dirname "$0")/jack_common.sh"
notes=${2:-300}
python=/usr/bin/python3   # Debian's, which has python3-mido

# The file, and its onsets in ms (one a line) through mido's tempo map.
"$python" - "$work/test_MIDI_file.mid" "$notes" > "$work/expected.ms" << 'EOF' || { echo "cannot write the file (python3-mido)" >&2; exit 1; }
import random, sys
import mido

path, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
division = 480
tempo_track = mido.MidiTrack()
melody = mido.MidiTrack()
# Tempo changes at a quarter, a half and three quarters of the notes' ticks.
deltas = [rng.choice((30, 60, 90, 120)) for _ in range(count)]
total = sum(deltas)
tempos = [(0, 400000), (total // 4, 300000), (total // 2, 600000), (3 * total // 4, 250000)]
at = 0
for tick, tempo in tempos:
    tempo_track.append(mido.MetaMessage('set_tempo', tempo=tempo, time=tick - at))
    at = tick
tempo_track.append(mido.MetaMessage('end_of_track', time=total + 240 - at))
# Monophonic: each note ends at 3/4 of its gap to the next.
rest = 0
for delta in deltas:
    key = rng.randint(48, 84)
    melody.append(mido.Message('note_on', channel=0, note=key, velocity=100, time=rest))
    melody.append(mido.Message('note_off', channel=0, note=key, velocity=64, time=delta * 3 // 4))
    rest = delta - delta * 3 // 4
melody.append(mido.MetaMessage('end_of_track', time=rest + 240))
f = mido.MidiFile(type=1, ticks_per_beat=division)
f.tracks += [tempo_track, melody]
f.save(path)
now = 0.0
for m in mido.MidiFile(path):
    now += m.time
    if m.type == 'note_on' and m.velocity > 0:
        print('%.3f' % (now * 1000))
EOF
file_ms=$(tail -n 1 "$work/expected.ms")
press=300
release=$(awk -v f="$file_ms" -v p="$press" 'BEGIN { printf "%d", p + f + 100 }')
name="Zindo bench $$"

echo "JACK dummy server, period ${period_frames:-?} frames at ${rate:-?} Hz = $period_ms ms"
echo "file: $notes notes over $file_ms ms, division 480, tempos 150, 200, 100 and 240 bpm"
for parser in NotePairScoreParser score_parser; do
  start_zindo "$name:in" "$name:out" ZINDO_CLIENT_NAME="$name"
  choose "$parser"
  "$peer" -n "zb_score_$$" -t $((release + 500)) -o "$name:in" -i "$name:out" \
    @$press 90 3C 64 @$release 80 3C 40 > "$work/rec.txt" 2> "$work/rec.err"
  stop_zindo
  # The first pass's note-ons (the looping player starts the file again at
  # its end), against the file's times; the first of each aligned.
  awk '$2 == "90" && $4 != "00" { print $1 }' "$work/rec.txt" | head -n "$notes" > "$work/onsets.ms"
  got=$(wc -l < "$work/onsets.ms")
  paste "$work/onsets.ms" "$work/expected.ms" |
    awk 'NR == 1 { r0 = $1; e0 = $2 } NF == 2 { d = ($1 - r0) - ($2 - e0); print d }' > "$work/dev.raw"
  awk '{ print ($1 < 0 ? -$1 : $1) }' "$work/dev.raw" > "$work/dev.abs"
  read -r p50 p99 max n < <(percentiles < "$work/dev.abs")
  latency=$(head -n 1 "$work/onsets.ms" | awk -v p="$press" '{ printf "%.3f", $1 - p }')
  # The rest against the first: the first note starts when the key arrives,
  # the others at due times counted from a clock of whole milliseconds, so
  # they sit a fraction of a millisecond early as a whole; that offset, the
  # spread around it, and the drift from the first tenth to the last.
  offset=$(tail -n +2 "$work/dev.raw" | percentiles | awk '{ print $1 }')
  read -r j50 j99 jmax jn < <(tail -n +2 "$work/dev.raw" | awk -v m="$offset" '{ d = $1 - m; print (d < 0 ? -d : d) }' | percentiles)
  drift=$(awk '{ d[NR] = $1 } END { k = int((NR - 1) / 10); if (k < 1) { print "-"; exit }
                 for (i = 2; i <= k + 1; i++) a += d[i]; for (i = NR - k + 1; i <= NR; i++) b += d[i]
                 printf "%.3f", (b - a) / k }' "$work/dev.raw")
  verdict=$(awk -v p="$p99" -v t="$period_ms" -v g="$got" -v n="$notes" \
    'BEGIN { print (g == n && p <= t + 1) ? "met" : "MISSED" }')
  echo "$parser: $got of $notes note-ons; first $latency ms after the key"
  echo "  |deviation| from the file's times, first onset aligned: p50 $p50 ms, p99 $p99 ms, max $max ms"
  echo "  the others against the first: offset $offset ms, |spread| around it p99 $j99 ms, max $jmax ms; drift $drift ms"
  echo "  target (p99 <= $period_ms + 1 ms, every note): $verdict"
  # None is the good case: grep's status 1 is not the script's.
  { grep -E '^(Warning|Error)' "$work/zindo.out" || true; } | sort | uniq -c | sed 's/^/  /'
done
