#!/usr/bin/env python3
"""Figures of bench/beat_timing.sh from zindo_peer's recordings (times in ms
from the peer's frames, three decimals).

    beat_timing.py clock RECORDING BPM         ClockParser's clocks
    beat_timing.py grid RECORDING BPM          clicks of ClickParser's own time
    beat_timing.py follow RECORDING SENT IDEAL FROM_BEAT STEP_BEAT
                                               clicks against the beats' clocks
Each prints one line of "name value" pairs.
"""
import sys


def events(path):
    sent, got = [], []
    for line in open(path):
        w = line.split()
        if not w:
            continue
        if w[0] == "sent":
            sent.append((float(w[1]), [int(b, 16) for b in w[2:]]))
        else:
            got.append((float(w[0]), [int(b, 16) for b in w[1:]]))
    return sent, got


def p99(values):
    v = sorted(values)
    if not v:
        return float("nan")
    return v[min(len(v) - 1, int(0.99 * (len(v) - 1) + 0.999999))]


def most(values):
    return max(values) if values else float("nan")


def grid(times, period):
    """Distances from the ideal grid of that period, its phase the median."""
    offsets = sorted(t - i * period for i, t in enumerate(times))
    phase = offsets[len(offsets) // 2]
    return [abs(t - (phase + i * period)) for i, t in enumerate(times)]


mode, path = sys.argv[1], sys.argv[2]
sent, got = events(path)
if mode == "clock":
    bpm = float(sys.argv[3])
    ideal = 60000.0 / (24 * bpm)
    clocks = [t for t, b in got if b == [0xF8]]
    mean = (clocks[-1] - clocks[0]) / (len(clocks) - 1)
    d = grid(clocks, ideal)
    print("clocks %d mean_interval_ms %.6f ideal_ms %.6f error_pct %.5f grid_p99_ms %.4f grid_max_ms %.4f"
          % (len(clocks), mean, ideal, 100 * (mean - ideal) / ideal, p99(d), most(d)))
elif mode == "grid":
    bpm = float(sys.argv[3])
    clicks = [t for t, b in got if len(b) == 3 and b[0] == 0x99 and b[2] == 100]
    d = grid(clicks[1:], 60000.0 / bpm)
    print("clicks %d grid_p99_ms %.4f grid_max_ms %.4f" % (len(clicks), p99(d), most(d)))
else:
    # follow RECORDING SENT IDEAL FROM_BEAT STEP_BEAT: the recording holds the
    # master's clocks and the clicks on one timeline; the master's own sent
    # times and the script's unjittered instants put the ideal beats on it.
    _, sent_path, ideal_path, first, step = sys.argv[2:7]
    first, step = int(first), int(step)
    master_sent, _ = events(sent_path)
    sent_clocks = [t for t, b in master_sent if b == [0xF8]]
    clocks = [t for t, b in got if b == [0xF8]]
    clicks = [t for t, b in got if len(b) == 3 and b[0] == 0x99 and b[2] == 100]
    # The recorder's timeline is the master's moved by a constant: the first
    # clock of each against the other's. Each beat's clock is then found by
    # its time, not by its place in the list, so that a clock the recording
    # missed does not move the beats after it.
    shift = clocks[0] - sent_clocks[0]
    sent_beats = [t + shift for t in sent_clocks[::24]]
    ideal = [float(x) + shift for x in open(ideal_path)][::24]
    to_clock, to_ideal, missing = [], [], 0
    for k in range(0, len(sent_beats)):
        if k < first or (step >= 0 and step <= k < step + 2):
            continue
        c = min(clocks, key=lambda t: abs(t - sent_beats[k]))
        i = ideal[k]
        if abs(c - sent_beats[k]) > 1 or c > clocks[-1] - 1:
            missing += 1
            continue
        near = min(clicks, key=lambda t: abs(t - c)) if clicks else None
        if near is None or abs(near - c) > 50:
            missing += 1
            continue
        to_clock.append(abs(near - c))
        to_ideal.append(abs(near - i))
    print("beats %d missing %d to_clock_p99_ms %.4f to_clock_max_ms %.4f to_ideal_p99_ms %.4f to_ideal_max_ms %.4f"
          % (len(to_clock), missing, p99(to_clock), most(to_clock), p99(to_ideal), most(to_ideal)))
