// RecorderParser and its Take. The parser's state is module-level, as the
// handlers are plain functions: the take being recorded (touched only under
// the big lock: by the handlers, and by the constructor and destructor around
// the run), the take just finished, and the files that could not be written,
// kept in memory and tried again after every later run until the program
// ends. The files are written by the after-run hook, on the main thread and
// outside the big lock, so a slow or full disk never holds up the scheduler.
#include "scores/recorder_parser.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <utility>

#include "core/zindo.h"
#include "platform/files.h"
#include "scores/midi_file_writer.h"

size_t recorder_reserve_bytes = size_t(64) << 20;

namespace {

constexpr uint32_t sysex_flag = 0x80000000u;
constexpr size_t head_bytes = sizeof(int64_t) + sizeof(uint32_t);

size_t padded(uint32_t n) { return (size_t(n) + 3) & ~size_t(3); }

}  // namespace

Take::Take(size_t bytes) : block_(new (std::nothrow) uint8_t[bytes > 0 ? bytes : 1]), capacity_(0) {
    if (block_ == nullptr) return;
    // Touched now, so that no page of it is first met on the scheduler thread.
    std::memset(block_, 0, bytes);
    capacity_ = bytes;
}

Take::~Take() { delete[] block_; }

bool Take::add_short(int64_t arrival_us, uint32_t word) {
    if (capacity_ - used_ < head_bytes) {
        ++not_kept_;
        return false;
    }
    uint8_t* p = block_ + used_;
    std::memcpy(p, &arrival_us, sizeof arrival_us);
    uint32_t head = word & 0x00FFFFFFu;
    std::memcpy(p + sizeof arrival_us, &head, sizeof head);
    used_ += head_bytes;
    ++messages_;
    return true;
}

bool Take::add_sysex(int64_t arrival_us, const uint8_t* bytes, uint32_t n) {
    if (n == 0 || n >= sysex_flag || capacity_ - used_ < head_bytes ||
        capacity_ - used_ - head_bytes < padded(n)) {
        ++not_kept_;
        return false;
    }
    uint8_t* p = block_ + used_;
    std::memcpy(p, &arrival_us, sizeof arrival_us);
    uint32_t head = sysex_flag | n;
    std::memcpy(p + sizeof arrival_us, &head, sizeof head);
    std::memcpy(p + head_bytes, bytes, n);
    used_ += head_bytes + padded(n);
    ++messages_;
    return true;
}

int Take::encode(std::vector<uint8_t>* out, const char** reason) const {
    SmfTrackWriter track(true);
    track.add_tempo(0, take_tempo_us);
    const double us_per_tick = double(take_tempo_us) / take_division;
    int64_t first = 0;
    for (size_t at = 0; at < used_;) {
        int64_t us = 0;
        uint32_t head = 0;
        std::memcpy(&us, block_ + at, sizeof us);
        std::memcpy(&head, block_ + at + sizeof us, sizeof head);
        if (at == 0) first = us;
        // Rounded from the first message's time, never summed from deltas, so
        // no error builds up; the reader keeps times up to the largest int.
        double ticks = std::floor(double(us - first) / us_per_tick + 0.5);
        uint32_t tick = ticks <= 0 ? 0 : ticks >= 2147483647.0 ? 2147483647u : uint32_t(ticks);
        at += head_bytes;
        if (head & sysex_flag) {
            uint32_t n = head & ~sysex_flag;
            track.add_sysex(tick, block_ + at, n);
            at += padded(n);
        } else {
            track.add_short(tick, uint8_t(head), uint8_t(head >> 8), uint8_t(head >> 16));
        }
    }
    return smf_file_bytes(0, take_division, &track, 1, out, reason);
}

namespace {

// A file that could not be written: its bytes, kept until the program ends.
struct KeptFile {
    std::string stamp;  // the take's time in the name, YYYYMMDD-HHMMSS
    std::vector<uint8_t> bytes;
    int messages = 0;
};

Take* recording = nullptr;
Take* finished = nullptr;
std::string recording_stamp;
std::string finished_stamp;
std::vector<KeptFile> kept;

void record(const Message* m) {
    Take* t = recording;
    if (t == nullptr) return;
    uint8_t s = m->status;
    if (s < 0xF0) {
        t->add_short(m->arrival_us, m->packed());
    } else if (s == extended_status) {
        const ExtendedData* e = m->ext.get();
        if (e != nullptr && e->ed_type == ed_sysex && e->sysex.length > 0)
            t->add_sysex(m->arrival_us, e->sysex.data, uint32_t(e->sysex.length));
    } else if (s >= 0xF8) {
        ++t->real_time_left_out;
    } else {
        ++t->common_left_out;
    }
}

std::string local_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    char text[32] = "00000000-000000";
    // The main thread is the only caller.
    if (const std::tm* local = std::localtime(&now)) {
        parts = *local;
        std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
    }
    return text;
}

// Writes the file under the first free name for its stamp: 0 with the name,
// or 1 with the reason.
int write_take(const KeptFile& file, std::string* name, const char** reason) {
    for (int n = 1; n < 1000; ++n) {
        *name = "take-" + file.stamp + (n > 1 ? "-" + std::to_string(n) : std::string()) + ".mid";
        int result = write_whole_file(name->c_str(), file.bytes.data(), file.bytes.size(), reason);
        if (result != 2) return result;
    }
    *reason = "every name for the take's time is in use";
    return 1;
}

// One attempt; true when the file was written. A failure is one Warning.
bool try_to_write(Zindo* r, const KeptFile& file, bool first_attempt) {
    std::string name;
    const char* reason = "";
    if (write_take(file, &name, &reason) == 0) {
        report_info(&r->sink, "Recorded %d messages to %s", file.messages, name.c_str());
        return true;
    }
    char path[4096];
    full_path_of(name.c_str(), path, sizeof path);
    report_warning(
        &r->sink,
        "Couldn't write the take of %d messages to %s: %s; it is kept in memory and %s at the next Return",
        file.messages, path, reason, first_attempt ? "tried again" : "tried once more");
    return false;
}

std::string size_text(size_t bytes) {
    if (bytes >= (size_t(1) << 20)) return std::to_string(bytes >> 20) + " MB";
    return std::to_string(bytes) + " bytes";
}

void say_what_was_left_out(Zindo* r, const Take& t) {
    if (t.not_kept() > 0) {
        report_warning(&r->sink,
                       "The take was too long for the %s reserved for it: its last %d messages were not recorded",
                       size_text(t.capacity()).c_str(), t.not_kept());
    }
    if (t.real_time_left_out > 0) {
        report_info(&r->sink, "Left out %d real-time message%s: a MIDI file has no place for them",
                    t.real_time_left_out, t.real_time_left_out == 1 ? "" : "s");
    }
    if (t.common_left_out > 0) {
        report_info(&r->sink, "Left out %d system common message%s: a MIDI file has no place for them",
                    t.common_left_out, t.common_left_out == 1 ? "" : "s");
    }
}

void after_run(Zindo* r, bool ending) {
    if (ending) {
        for (const KeptFile& file : kept)
            report_warning(&r->sink, "A take of %d messages was never written: it is lost", file.messages);
        kept.clear();
        return;
    }
    for (size_t i = 0; i < kept.size();) {
        if (try_to_write(r, kept[i], false))
            kept.erase(kept.begin() + long(i));
        else
            ++i;
    }
    Take* t = finished;
    finished = nullptr;
    if (t == nullptr) return;
    KeptFile file;
    file.stamp = finished_stamp;
    file.messages = t->messages();
    const char* reason = "";
    bool encoded = t->messages() > 0 && t->encode(&file.bytes, &reason) == 0;
    if (t->messages() == 0) {
        report_info(&r->sink, "Recorded nothing: no file written");
    } else if (!encoded) {
        report_warning(&r->sink, "Couldn't make a MIDI file of the take of %d messages: %s", t->messages(),
                       reason);
    }
    say_what_was_left_out(r, *t);
    delete t;
    if (encoded && !try_to_write(r, file, true)) kept.push_back(std::move(file));
}

}  // namespace

RecorderParser::RecorderParser(Zindo* r) {
    add_after_run_hook(after_run);
    recording_stamp = local_stamp();
    Take* t = new (std::nothrow) Take(recorder_reserve_bytes);
    if (t != nullptr && t->capacity() == 0) {
        delete t;
        t = nullptr;
    }
    if (t == nullptr) {
        report_warning(&r->sink, "Not enough memory to record: %s could not be reserved",
                       size_text(recorder_reserve_bytes).c_str());
    }
    {
        CriticalSection::Guard guard(r->big_lock);
        recording = t;
    }
    r->midi.open_input(true);
    note_off = record;
    note_on = record;
    key_pressure = record;
    control_change = record;
    program_change = record;
    channel_pressure = record;
    pitch_bend = record;
    system = record;
}

// Under the big lock, with no handler running: the take only changes hands.
RecorderParser::~RecorderParser() {
    delete finished;  // a take whose hook never ran (no environment to run it)
    finished = recording;
    finished_stamp = recording_stamp;
    recording = nullptr;
}

static Parser* make_recorder_parser(Zindo* r) { return new RecorderParser(r); }

static ParserEntry recorder_parser_entry(make_recorder_parser, "RecorderParser");
