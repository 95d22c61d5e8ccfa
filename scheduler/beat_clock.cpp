// The beat clock's own time, its following of a MIDI clock, and the tasks at
// beats, each of which rides on one function task of the scheduler.
#include "scheduler/beat_clock.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "midi/midi_svc.h"
#include "scheduler/scheduler.h"
#include "timing/clock.h"

namespace {

// A tick's length in microseconds at a tempo.
double tick_of(double bpm) { return 60e6 / (24.0 * bpm); }

// Ticks off the line by more than this (or four times their usual distance)
// twice running start the fit again; a tick later than this share of a tick
// after its time means clocks were missed (a gap), and the fit starts anew.
constexpr double off_line_least_us = 1000.0;
constexpr double gap_ticks = 1.5;
// A fit this short is left to grow rather than started again.
constexpr int fit_least_for_restart = 8;
// How far before its beat a task runs, beyond the output's lead: room for the
// scheduler's wake-up on its millisecond grid.
constexpr int64_t slack_us = 1000;
// A beat found this far in the past after the beats moved (Start, a song
// position) is still played, late, rather than skipped.
constexpr int64_t late_play_us = 10000;
// While a clock is followed its tempo may change at any tick: a task looks
// again at least this often, so that a beat that came sooner is not missed.
constexpr int64_t following_look_us = 5000;

// The clock's reading at or before an instant, on the millisecond grid the
// scheduler wakes on (readings are even: two a millisecond).
int32_t reading_before(int64_t us) {
    int64_t ms = us >= 0 ? us / 1000 : -((-us + 999) / 1000);
    return int32_t(uint32_t(uint64_t(ms) * 2u));
}
int32_t reading_after(int64_t us) { return reading_before(us + 999); }

}  // namespace

double zindo_tempo(text_win** sink) {
    const char* text = std::getenv("ZINDO_TEMPO");
    if (text == nullptr || *text == '\0') return tempo_default;
    // Digits with an optional decimal point, blanks around: no signs, no
    // exponents, no "inf".
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    double value = 0;
    int digits = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p, ++digits) value = value * 10 + (*p - '0');
    if (*p == '.') {
        double scale = 0.1;
        for (++p; std::isdigit(static_cast<unsigned char>(*p)); ++p, ++digits, scale /= 10)
            value += (*p - '0') * scale;
    }
    while (*p == ' ' || *p == '\t') ++p;
    if (digits == 0 || *p != '\0' || value < tempo_least || value > tempo_most) {
        report_warning(sink, "ZINDO_TEMPO \"%.40s\" is not a tempo from 20 to 300 beats per minute: 120 is used",
                       text);
        return tempo_default;
    }
    return value;
}

BeatClock::BeatClock(Scheduler* s_, text_win** sink_) : s(s_), sink(sink_) {}

int64_t BeatClock::to_out(int64_t us) const {
    MIDIsvc* m = clock_node < 0 || s == nullptr ? nullptr : s->midi.load();
    return m != nullptr ? m->output_clock_us(uint8_t(clock_node), us) : us;
}

int64_t BeatClock::from_out(int64_t out_us) const {
    MIDIsvc* m = clock_node < 0 || s == nullptr ? nullptr : s->midi.load();
    return m != nullptr ? m->us_at_output_clock(uint8_t(clock_node), out_us) : out_us;
}

void BeatClock::own_anchor(int64_t at_us) {
    anchor_beat = beat_at(at_us);
    anchor_us = to_out(at_us);
}

void BeatClock::start(int64_t at_us, double bpm, int node) {
    own_bpm = bpm < tempo_least ? tempo_least : bpm > tempo_most ? tempo_most : bpm;
    src = Source::own;
    clock_node = node;
    anchor_us = to_out(at_us);
    anchor_beat = 0;
    beat_us = 60e6 / own_bpm;
    started = true;
    count = 0;
    transport = false;
    placed = false;
    tick = tick_of(own_bpm);
    ++generation;
    replan();
}

int BeatClock::set_tempo(double bpm, int64_t now_us) {
    if (!(bpm >= tempo_least && bpm <= tempo_most)) return 1;
    own_bpm = bpm;
    if (src != Source::own) return 0;
    if (started) own_anchor(now_us);
    beat_us = 60e6 / bpm;
    replan();
    return 0;
}

double BeatClock::tempo() const {
    if (src == Source::own) return own_bpm;
    return 60e6 / (24.0 * tick);
}

bool BeatClock::running() const {
    if (src == Source::clock) return transport && placed;
    return started;
}

double BeatClock::fit_at(int64_t index) const {
    return double(last_us) + line_last + tick * double(index - (next_index - 1));
}

int64_t BeatClock::us_of_beat(double beat) const {
    if (!running()) return beat_time_unknown;
    if (src == Source::clock)
        return from_out(int64_t(std::llround(fit_at(int64_t(std::llround(beat * 24)) - song_offset))));
    return from_out(anchor_us + int64_t(std::llround((beat - anchor_beat) * beat_us)));
}

double BeatClock::beat_at(int64_t us) const {
    if (src == Source::clock) {
        if (!running()) return double(song_next) / 24;
        double ticks = double(next_index - 1 + song_offset) + (double(to_out(us)) - fit_at(next_index - 1)) / tick;
        return ticks / 24;
    }
    if (!started) return 0;
    return anchor_beat + double(to_out(us) - anchor_us) / beat_us;
}

// ---- following ----

void BeatClock::follow(const Message* m) {
    if (m == nullptr || m->ext) return;
    follow_at(m->status, m->data1, m->data2, m->arrival_us);
}

void BeatClock::follow_at(uint8_t status, uint8_t d1, uint8_t d2, int64_t arrival_us) {
    switch (status) {
    case 0xF8:
        last_seen_us = arrival_us;
        clock_tick(to_out(arrival_us));
        return;
    case 0xFA:  // Start: the next tick is beat 0
        song_next = 0;
        transport = true;
        placed = false;
        break;
    case 0xFB:  // Continue: the next tick is at the song position
        transport = true;
        placed = false;
        break;
    case 0xFC:  // Stop: the beats halt where they are
        if (src == Source::clock && transport && placed) song_next = next_index + song_offset;
        transport = false;
        break;
    case 0xF2:  // Song Position, in sixteenths
        song_next = int64_t(d1 & 0x7F) | int64_t(d2 & 0x7F) << 7;
        song_next *= 6;
        placed = false;
        break;
    default: return;
    }
    if (src == Source::own && count == 0) tick = tick_of(own_bpm);
    src = Source::clock;
    last_seen_us = arrival_us;
    ++generation;
    replan();
}

void BeatClock::restart_fit_from(int keep) {
    if (keep > count) keep = count;
    // The ring's last `keep` entries stay, moved to its front in order.
    int64_t kept_at[fit_size];
    int64_t kept_index[fit_size];
    for (int i = 0; i < keep; ++i) {
        int from = int((next_index - keep + i) % fit_size);
        kept_at[i] = at[from];
        kept_index[i] = index_of[from];
    }
    for (int i = 0; i < keep; ++i) {
        int to = int((next_index - keep + i) % fit_size);
        at[to] = kept_at[i];
        index_of[to] = kept_index[i];
    }
    count = keep;
    spread = 0;
    off_line = 0;
}

void BeatClock::fit() {
    int64_t last_index = next_index - 1;
    if (count < 2) {
        line_last = 0;
        return;
    }
    double sx = 0, sy = 0;
    for (int i = 0; i < count; ++i) {
        int k = int((next_index - 1 - i) % fit_size);
        sx += double(index_of[k] - last_index);
        sy += double(at[k] - last_us);
    }
    double mx = sx / count, my = sy / count;
    double sxx = 0, sxy = 0;
    for (int i = 0; i < count; ++i) {
        int k = int((next_index - 1 - i) % fit_size);
        double dx = double(index_of[k] - last_index) - mx;
        sxy += dx * (double(at[k] - last_us) - my);
        sxx += dx * dx;
    }
    double slope = sxx > 0 ? sxy / sxx : 0;
    if (slope > 0) tick = slope;
    line_last = my - tick * mx;
}

void BeatClock::clock_tick(int64_t at_us) {
    if (count > 0) {
        double off = double(at_us) - fit_at(next_index);
        double limit = std::max(off_line_least_us, 4 * std::sqrt(spread));
        if (off > gap_ticks * tick) {
            restart_fit_from(0);  // clocks went missing: their tempo stays
        } else if (std::fabs(off) > limit) {
            int side = off > 0 ? 1 : -1;
            off_line = off_line * side > 0 ? off_line + side : side;
            // Twice off on one side: the tempo changed. The tick before the
            // first one off is where the new tempo began.
            if (off_line * side >= 2 && count >= fit_least_for_restart) restart_fit_from(2);
        } else {
            off_line = 0;
        }
        double clipped = std::min(off * off, 9 * limit * limit);
        spread += (clipped - spread) / 32;
    }
    int slot = int(next_index % fit_size);
    at[slot] = at_us;
    index_of[slot] = next_index;
    if (count < fit_size) ++count;
    last_us = at_us;
    ++next_index;
    fit();

    if (src == Source::own && !transport) {
        // Clocks with no Start: their tempo, our phase.
        double beat = started ? beat_at(from_out(at_us)) : 0;
        src = Source::clock_tempo;
        anchor_us = at_us;
        anchor_beat = beat;
        started = true;
    }
    if (src == Source::clock_tempo) {
        own_anchor(from_out(at_us));
        beat_us = 24 * tick;
        return;
    }
    if (transport && !placed) {
        song_offset = song_next - (next_index - 1);
        placed = true;
        replan();  // the beats run from this tick
    }
}

void BeatClock::check_clock(int64_t now_us) {
    if (src == Source::own || now_us - last_seen_us <= clock_timeout_us) return;
    double beat = beat_at(now_us);
    src = Source::own;
    anchor_us = to_out(now_us);
    anchor_beat = beat;
    beat_us = 60e6 / own_bpm;
    started = true;
    count = 0;
    transport = false;
    placed = false;
    replan();
    report_info(sink, "No MIDI clock for a second: the beats go on at their own tempo, %.2f BPM", own_bpm);
}

// ---- tasks at beats ----

int BeatClock::play_note_at(const Message& on, int64_t at_us, int64_t duration_us) {
    MIDIsvc* m = s->midi.load();
    if (m == nullptr) return 1;
    if (m->send_ahead_us(on.node) >= 0) {
        Message off = on;
        off.data2 = 0;
        m->send_at(&on, at_us);
        m->send_at(&off, at_us + duration_us);
        return 0;
    }
    return s->play_note(on, int((duration_us + 250) / 500));
}

int BeatClock::at_beat(double beat, uint8_t node, BeatFunc func, void* arg, BeatHandle* handle) {
    if (func == nullptr) return 1;
    CriticalSection::Guard guard(*s->big_lock);
    for (BeatTask& t : tasks) {
        if (t.func != nullptr) continue;
        t.func = func;
        t.arg = arg;
        t.beat = beat;
        t.node = node;
        t.owner = this;
        t.generation = generation;
        Task run;
        run.kind = functask;
        run.func = run_task;
        run.arg = &t;
        run.time = schedule(t, clock_now_us());
        t.due = run.time;
        TaskHandle h = nullptr;
        if (s->insert(run, &h) != 0) {
            t.func = nullptr;
            return 1;
        }
        t.scheduled = h;
        if (handle) *handle = &t;
        return 0;
    }
    return 1;
}

int BeatClock::cancel(BeatHandle handle) {
    if (handle == nullptr) return 1;
    CriticalSection::Guard guard(*s->big_lock);
    if (handle->func == nullptr || handle->owner != this) return 1;
    // A task that cancels itself from its function: its record is the one
    // running, which ends when the function returns.
    int r = handle == in_run ? 0 : s->cancel(static_cast<TaskHandle>(handle->scheduled));
    handle->func = nullptr;
    handle->scheduled = nullptr;
    return r;
}

void BeatClock::reset() {
    CriticalSection::Guard guard(*s->big_lock);
    for (BeatTask& t : tasks)
        if (t.func != nullptr) cancel(&t);
    src = Source::own;
    own_bpm = tempo_default;
    anchor_us = 0;
    anchor_beat = 0;
    clock_node = -1;
    beat_us = 60e6 / own_bpm;
    started = false;
    count = 0;
    next_index = 0;
    tick = tick_of(own_bpm);
    spread = 0;
    off_line = 0;
    transport = false;
    placed = false;
    song_next = 0;
    song_offset = 0;
    ++generation;
}

// The reading at which a task for its beat should run: its lead before the
// beat on an output that places sends in time, at the beat on one that sends
// at once; soon while the beat's time is not known.
int32_t BeatClock::schedule(BeatTask& t, int64_t now_us) {
    int64_t when = us_of_beat(t.beat);
    if (when == beat_time_unknown) return reading_after(now_us + 1);
    MIDIsvc* m = s->midi.load();
    int64_t lead = m != nullptr ? m->send_ahead_us(t.node) : -1;
    int32_t due = lead < 0 ? reading_after(when) : reading_before(when - lead - slack_us);
    int32_t now = reading_before(now_us);
    if (src != Source::own) {
        int32_t look = reading_after(now_us + following_look_us);
        if (time_diff(due, look) > 0) due = look;
    }
    return time_diff(due, now) < 0 ? now : due;
}

void BeatClock::replan() {
    if (s == nullptr) return;
    int64_t now = clock_now_us();
    for (BeatTask& t : tasks) {
        if (t.func == nullptr || &t == in_run || t.scheduled == nullptr) continue;
        if (s->cancel(static_cast<TaskHandle>(t.scheduled)) != 0) continue;
        Task run;
        run.kind = functask;
        run.func = run_task;
        run.arg = &t;
        run.time = schedule(t, now);
        t.due = run.time;
        TaskHandle h = nullptr;
        if (s->insert(run, &h) != 0) {
            t.func = nullptr;  // no room: the task is lost, as an insert that fails
            t.scheduled = nullptr;
            continue;
        }
        t.scheduled = h;
    }
}

int BeatClock::run_task(void* record) {
    BeatTask& t = *static_cast<BeatTask*>(record);
    BeatClock& c = *t.owner;
    if (t.func == nullptr) return -1;
    c.in_run = &t;
    int64_t now = clock_now_us();
    c.check_clock(now);
    int32_t due = t.due;
    for (int guard = 0; guard < 4; ++guard) {
        if (!c.running()) break;
        if (t.generation != c.generation) {
            // The beats moved (Start, Continue, a song position, our own
            // start): the task goes on from the first beat of its grid not
            // yet past.
            double step = t.step > 0 ? t.step : 1;
            double phase = std::fmod(t.beat, step);
            double from = c.beat_at(now - late_play_us);
            double k = std::ceil((from - phase) / step - 1e-9);
            t.beat = phase + k * step;
            t.generation = c.generation;
        }
        int64_t when = c.us_of_beat(t.beat);
        MIDIsvc* m = c.s->midi.load();
        int64_t lead = m != nullptr ? m->send_ahead_us(t.node) : -1;
        bool now_due = lead < 0 ? now >= when : now >= when - lead - slack_us - 1000;
        if (!now_due) break;
        double next = t.func(t.arg, t.beat, when);
        if (t.func == nullptr) return c.end_run(-1);  // the task cancelled itself
        if (!(next > 0)) {
            t.func = nullptr;
            t.scheduled = nullptr;
            return c.end_run(-1);
        }
        t.step = next;
        t.beat += next;
    }
    int32_t again = c.schedule(t, now);
    int32_t delay = time_diff(again, due);
    if (delay <= 0) delay = time_diff(reading_after(now + 1), due);
    if (delay <= 0) delay = 2;
    t.due = time_add(due, delay);
    return c.end_run(delay);
}
