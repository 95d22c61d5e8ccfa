#!/usr/bin/python3
# Writes Standard MIDI Files with mido for score_read's comparison of readers:
# for each N given, DIR/mido_N.mid, a format 1 file of 8 tracks of about N
# events in all (notes whose ends follow soon after their starts, now and then
# a controller and, in track 0, a tempo change), seeded so that every run
# reads the same files.
#
#   bench/mido_files.py DIR N...
import random
import sys

import mido

folder = sys.argv[1]
for n in (int(a) for a in sys.argv[2:]):
    rng = random.Random(12345)
    f = mido.MidiFile(type=1, ticks_per_beat=480)
    per_track = max(4, n // 8)
    for t in range(8):
        track = mido.MidiTrack()
        track.append(mido.Message('program_change', channel=t, program=t * 8, time=0))
        written = 2  # the program change and the end of track
        while written + 2 <= per_track:
            key = rng.randrange(36, 96)
            track.append(mido.Message('note_on', channel=t, note=key, velocity=rng.randrange(64, 124),
                                      time=rng.randrange(10, 110)))
            track.append(mido.Message('note_on', channel=t, note=key, velocity=0, time=rng.randrange(30, 230)))
            written += 2
            if written < per_track and rng.randrange(50) == 0:
                track.append(mido.Message('control_change', channel=t, control=7, value=rng.randrange(128)))
                written += 1
            if t == 0 and written < per_track and rng.randrange(200) == 0:
                track.append(mido.MetaMessage('set_tempo', tempo=rng.randrange(400000, 600000)))
                written += 1
        track.append(mido.MetaMessage('end_of_track', time=0))
        f.tracks.append(track)
    f.save('%s/mido_%d.mid' % (folder, n))
