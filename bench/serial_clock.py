#!/usr/bin/env python3
"""ClockParser over a MIDIator: the program sends its clock out of "output 1
on COM1", COM1 being the slave side of a pseudo-terminal (ZINDO_COM1); this
script reads the master side and stamps every F8 byte with
time.monotonic_ns() as it arrives. Figures: the clocks' mean interval against
60 / (24 x BPM) and their distance from that grid (its phase the median), as
bench/beat_timing.py reckons them for JACK.

Baseline, in the same run: a plain timer loop of this script (absolute
deadlines on CLOCK_MONOTONIC) writes F8 at the same tempo into a second
pseudo-terminal's slave side, read back by the same reader: what the
pseudo-terminal and the reader add, with no Zindo in the way.

    bench/serial_clock.py BUILD_DIR [SECONDS, default 20] [BPM, default 120]
"""
import collections
import os
import select
import subprocess
import sys
import tempfile
import threading
import time


def p99(values):
    v = sorted(values)
    if not v:
        return float("nan")
    return v[min(len(v) - 1, int(0.99 * (len(v) - 1) + 0.999999))]


def figures(times_ms, bpm):
    ideal = 60000.0 / (24 * bpm)
    if len(times_ms) < 3:
        return "clocks %d (too few to measure)" % len(times_ms)
    mean = (times_ms[-1] - times_ms[0]) / (len(times_ms) - 1)
    offsets = sorted(t - i * ideal for i, t in enumerate(times_ms))
    phase = offsets[len(offsets) // 2]
    d = [abs(t - (phase + i * ideal)) for i, t in enumerate(times_ms)]
    return "clocks %d mean_interval_ms %.6f ideal_ms %.6f error_pct %.5f grid_p99_ms %.4f grid_max_ms %.4f" % (
        len(times_ms), mean, ideal, 100 * (mean - ideal) / ideal, p99(d), max(d)) + " " + intervals(times_ms)


def intervals(times_ms):
    """The three commonest intervals, to a quarter of a millisecond, with
    their shares: where the sends land shows in them."""
    gaps = [round(4 * (b - a)) / 4 for a, b in zip(times_ms, times_ms[1:])]
    top = collections.Counter(gaps).most_common(3)
    return "intervals " + ",".join("%.2f:%.0f%%" % (g, 100.0 * n / len(gaps)) for g, n in top)


class Reader(threading.Thread):
    """Stamps each F8 byte read from a pseudo-terminal's master side."""

    def __init__(self, fd):
        super().__init__(daemon=True)
        self.fd, self.clocks, self.other, self.done = fd, [], 0, False

    def run(self):
        while not self.done:
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if not ready:
                continue
            try:
                data = os.read(self.fd, 256)
            except OSError:
                return
            now = time.monotonic_ns() / 1e6
            for b in data:
                if b == 0xF8:
                    self.clocks.append(now)
                else:
                    self.other += 1


def raw(fd):
    import termios
    import tty
    tty.setraw(fd, termios.TCSANOW)


def zindo_run(zindo, seconds, bpm):
    master, slave = os.openpty()
    raw(master)
    slave_path = os.ttyname(slave)
    reader = Reader(master)
    reader.start()
    env = dict(os.environ, ZINDO_MIDI="virtual", ZINDO_SERIAL_PORTS="1", ZINDO_COM1=slave_path,
               ZINDO_TEMPO=str(bpm), NO_COLOR="", TERM="dumb")
    work = tempfile.mkdtemp(prefix="serial_clock.")
    out = open(os.path.join(work, "zindo.out"), "w+")
    proc = subprocess.Popen([zindo, "com1", "output 1 on com1"], stdin=subprocess.PIPE, stdout=out,
                            stderr=subprocess.STDOUT, cwd=work, env=env, text=True)

    def wait_for(text, limit=20.0):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            out.seek(0)
            content = out.read()
            if text in content:
                return content
            time.sleep(0.1)
        return None

    menu = wait_for("0. exit")
    number = None
    for line in (menu or "").splitlines():
        w = line.strip().split(". ")
        if len(w) == 2 and w[1] == "ClockParser":
            number = w[0]
    if number is None:
        proc.kill()
        proc.wait()
        sys.exit("serial_clock: no ClockParser in the menu (see %s)" % out.name)
    proc.stdin.write(number + "\n")
    proc.stdin.flush()
    wait_for("ClockParser now active")
    time.sleep(seconds)
    proc.stdin.write("\n")
    proc.stdin.flush()
    time.sleep(0.5)
    proc.stdin.write("0\n")
    proc.stdin.flush()
    proc.wait(timeout=30)
    time.sleep(0.2)
    reader.done = True
    reader.join()
    os.close(slave)
    os.close(master)
    return reader.clocks, reader.other


def baseline_run(seconds, bpm):
    master, slave = os.openpty()
    raw(master)
    raw(slave)
    reader = Reader(master)
    reader.start()
    period_ns = 60e9 / (24 * bpm)
    start = time.monotonic_ns() + 50_000_000
    k = 0
    late = []
    while True:
        due = start + int(k * period_ns)
        if due > start + seconds * 1e9:
            break
        now = time.monotonic_ns()
        if now < due:
            time.sleep((due - now) / 1e9)
        late.append((time.monotonic_ns() - due) / 1e6)
        os.write(slave, b"\xf8")
        k += 1
    time.sleep(0.2)
    reader.done = True
    reader.join()
    os.close(slave)
    os.close(master)
    return reader.clocks, late


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
    bpm = float(sys.argv[3]) if len(sys.argv) > 3 else 120.0
    zindo = os.path.abspath(os.path.join(build, "zindo"))
    if not os.access(zindo, os.X_OK):
        sys.exit("serial_clock: %s is missing: build the program first" % zindo)
    clocks, other = zindo_run(zindo, seconds, bpm)
    print("ClockParser over a MIDIator (pseudo-terminal) at %g BPM: %s (other bytes %d)"
          % (bpm, figures(clocks, bpm), other))
    base, late = baseline_run(seconds, bpm)
    print("baseline, a timer loop writing F8 into a pseudo-terminal at %g BPM: %s (the loop's own lateness p99 %.4f ms)"
          % (bpm, figures(base, bpm), p99(late)))


if __name__ == "__main__":
    main()
