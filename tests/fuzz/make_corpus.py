#!/usr/bin/python3
"""Writes the seed corpus of the MIDI file fuzz target into DIR.

Usage: make_corpus.py DIR

Small files that reach every branch of the reader (running status, two-byte
events, system exclusive, every meta type, long delta times, several tracks,
time-code division, a longer header, an escape, an illegal system status),
and the MIDI files abc2midi makes from the tunes it ships, when it is there.
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile


def vlq(v):
    out = [v & 0x7F]
    v >>= 7
    while v:
        out.insert(0, 0x80 | (v & 0x7F))
        v >>= 7
    return bytes(out)


def chunk(kind, data):
    return kind + len(data).to_bytes(4, 'big') + data


def smf(tracks, fmt=1, division=96, header_extra=b''):
    header = fmt.to_bytes(2, 'big') + len(tracks).to_bytes(2, 'big') + division.to_bytes(2, 'big', signed=division < 0)
    return chunk(b'MThd', header + header_extra) + b''.join(chunk(b'MTrk', t) for t in tracks)


def meta(delta, kind, data):
    return vlq(delta) + bytes([0xFF, kind]) + vlq(len(data)) + data


END = meta(0, 0x2F, b'')

SEEDS = {
    'notes': smf([b'\x00\x90\x3c\x64' + vlq(96) + b'\x3c\x00' + b'\x00\xb0\x40\x7f' + vlq(200) + b'\x40\x00' + END], fmt=0),
    'two_byte': smf([b'\x00\xc3\x05\x0a\x07\x00\xd3\x5a\x05\x5b' + END]),
    'sysex': smf([b'\x00\xf0\x03\x43\x12\xf7' + END]),
    'metas': smf([meta(0, 0x00, b'\x80\x01') + meta(0, 0x03, b'Piano') + meta(0, 0x01, b'ab\x00cd') +
                  meta(0, 0x20, b'\x09') + meta(0, 0x51, b'\x07\xa1\x20') + meta(0, 0x54, b'\x61\x02\x03\x04\x05') +
                  meta(0, 0x58, b'\x06\x03\x18\x08') + meta(0, 0x59, b'\xfd\x01') + meta(0, 0x7f, b'\x00\x41\x99') +
                  meta(0, 0x21, b'\x00') + END]),
    'long_deltas': smf([b'\x81\x00\x90\x3c\x01\x83\xff\x7f\x80\x3c\x00\xff\xff\xff\x7f\x90\x01\x01' + END]),
    'tracks': smf([meta(0, 0x51, b'\x03\xd0\x90') + END, b'\x00\x91\x40\x40' + vlq(480) + b'\x81\x40\x00' + END,
                   b'\x00\x40\x40' + END]),
    'time_code': smf([b'\x00\x90\x3c\x64' + vlq(1000) + b'\x80\x3c\x00' + END], division=-(25 << 8) + 40),
    'long_header': smf([b'\x00\xc0\x01' + END], header_extra=b'\x00\x00\x00\x00'),
    'escape': smf([b'\x00\x90\x3c\x64\x00\xf7\x01\x02' + END]),
    'illegal': smf([b'\x00\x90\x3c\x64\x00\xf2\x01\x02' + END]),
}


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name + '.mid'), 'wb') as f:
            f.write(data)
    examples = '/usr/share/doc/abcmidi/examples'
    if shutil.which('abc2midi') and os.path.isdir(examples):
        with tempfile.TemporaryDirectory() as work:
            for abc in glob.glob(os.path.join(examples, '*.abc')):
                shutil.copy(abc, work)
                subprocess.run(['abc2midi', os.path.basename(abc), '-silent'], cwd=work,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
            for mid in glob.glob(os.path.join(work, '*.mid')):
                shutil.copy(mid, out)
    return 0


if __name__ == '__main__':
    sys.exit(main())
