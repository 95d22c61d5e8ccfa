#!/usr/bin/python3
"""Compares Zindo's MIDI file reader with mido, event by event and track by track.

Usage: crosscheck_mido.py DIR

For every DIR/NAME.mid that has a DIR/NAME.dump (written by the reader's
cross-check test), reads the file with mido and checks that the dump lists
the same events, with the same absolute times in ticks, in every track.
Meta events are compared through mido's own decoding of them. Exits 1 on the
first file that differs (printing the first difference) or when no file was
compared. Run it with Debian's python3, which has python3-mido.
"""

import glob
import os
import sys

import mido
from mido.midifiles.meta import _key_signature_encode

TEXT_TYPES = {
    'text': 0x01, 'copyright': 0x02, 'track_name': 0x03, 'instrument_name': 0x04,
    'lyrics': 0x05, 'marker': 0x06, 'cue_marker': 0x07,
}


def hex_bytes(data):
    return ' '.join('%02X' % b for b in data)


def meta_line(msg):
    """The reader's dump line for a meta event, from mido's decoding of it."""
    if msg.type in TEXT_TYPES:
        # mido decodes text as Latin-1; the reader keeps the bytes up to a NUL.
        raw = msg.name.encode('latin1') if msg.type == 'track_name' else msg.text.encode('latin1')
        raw = raw.split(b'\0')[0]
        return 'meta %02X text %s' % (TEXT_TYPES[msg.type], hex_bytes(raw))
    if msg.type == 'set_tempo':
        return 'meta 51 tempo %d' % msg.tempo
    if msg.type == 'time_signature':
        return 'meta 58 time %d %d %d %d' % (msg.numerator, msg.denominator, msg.clocks_per_click,
                                             msg.notated_32nd_notes_per_beat)
    if msg.type == 'key_signature':
        key, mode = _key_signature_encode[msg.key]
        return 'meta 59 key %d %d %d' % (1 if key >= 0 else 0, abs(key), mode)
    if msg.type == 'sequence_number':
        return 'meta 00 sequence %d' % msg.number
    if msg.type == 'channel_prefix':
        return 'meta 20 channel %d' % msg.channel
    if msg.type == 'sequencer_specific':
        return 'meta 7F data %s' % hex_bytes(msg.data)
    if msg.type == 'smpte_offset':
        # mido reads the frame rate from other bits than the format defines;
        # compare the fields both read alike.
        return 'meta 54 smpte %d %d %d %d' % (msg.minutes, msg.seconds, msg.frames, msg.sub_frames)
    if msg.type == 'end_of_track':
        return 'meta 2F'
    if msg.type == 'unknown_meta':
        return 'meta %02X' % msg.type_byte
    return 'meta %02X' % msg.bytes()[1]


def expected_lines(path):
    lines = []
    mid = mido.MidiFile(path)
    lines.append('division %d' % mid.ticks_per_beat)
    for i, track in enumerate(mid.tracks):
        lines.append('track %d' % i)
        now = 0
        for msg in track:
            now += msg.time
            if msg.is_meta:
                lines.append('%d %s' % (now, meta_line(msg)))
            elif msg.type == 'sysex':
                lines.append('%d sysex %s' % (now, hex_bytes(msg.bytes())))
            else:
                lines.append('%d short %s' % (now, hex_bytes(msg.bytes())))
    return lines


def dump_lines(path):
    with open(path) as f:
        return [line.rstrip('\n') for line in f]


def normalise_smpte(lines):
    """The reader's SMPTE line carries all fields; keep those mido reads alike."""
    out = []
    for line in lines:
        parts = line.split(' ')
        if len(parts) == 10 and parts[1:4] == ['meta', '54', 'smpte']:
            line = ' '.join(parts[:4] + parts[6:])
        out.append(line)
    return out


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    compared = 0
    for mid_path in sorted(glob.glob(os.path.join(sys.argv[1], '*.mid'))):
        dump_path = mid_path[:-4] + '.dump'
        if not os.path.exists(dump_path):
            continue
        want = expected_lines(mid_path)
        got = normalise_smpte(dump_lines(dump_path))
        for n, (w, g) in enumerate(zip(want, got)):
            if w != g:
                print('%s: line %d differs:\n  mido:   %s\n  reader: %s' % (mid_path, n + 1, w, g))
                return 1
        if len(want) != len(got):
            print('%s: mido has %d lines, the reader %d' % (mid_path, len(want), len(got)))
            return 1
        compared += 1
        print('%s: %d lines agree' % (os.path.basename(mid_path), len(want)))
    if compared == 0:
        print('no files compared')
        return 1
    print('%d files agree' % compared)
    return 0


if __name__ == '__main__':
    sys.exit(main())
