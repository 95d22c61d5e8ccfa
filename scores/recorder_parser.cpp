// RecorderParser and its Take. The parser's state is module-level, as the
// handlers are plain functions: the take being recorded (touched only under
// the big lock: by the handlers, and by the constructor and destructor around
// the run) and its journal, the take just finished, and the files that could
// not be written, kept in memory (and in their journals) and tried again
// after every later run until the program ends. The files are written by the
// after-run hook, on the main thread and outside the big lock, so a slow or
// full disk never holds up the scheduler; the journal's thread writes while
// the take is recorded. At start the journals a crash left become files.
#include "scores/recorder_parser.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "core/zindo.h"
#include "platform/files.h"
#include "platform/journal_file.h"
#include "scores/midi_file_writer.h"
#include "scores/take_journal.h"
#include "timing/clock.h"

size_t recorder_reserve_bytes = size_t(64) << 20;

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
    published_.store(used_, std::memory_order_release);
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
    published_.store(used_, std::memory_order_release);
    return true;
}

int Take::encode(std::vector<uint8_t>* out, const char** reason, End* end) const {
    SmfTrackWriter track(true);
    track.add_tempo(0, take_tempo_us);
    const double us_per_tick = double(take_tempo_us) / take_division;
    int64_t first = 0;
    bool any = false;
    uint32_t last_tick = 0;
    auto tick_of = [&](int64_t us) {
        // Rounded from the first message's time, never summed from deltas, so
        // no error builds up; the reader keeps times up to the largest int.
        double ticks = std::floor(double(us - first) / us_per_tick + 0.5);
        return ticks <= 0 ? 0u : ticks >= 2147483647.0 ? 2147483647u : uint32_t(ticks);
    };
    // What is held as the take goes: how many times each key was started and
    // not released, and the sustain pedals down.
    uint8_t held[16][128] = {};
    uint16_t pedals = 0;
    walk(block_, 0, used_, [&](int64_t us, uint32_t head, const uint8_t* sysex, uint32_t n) {
        if (!any) first = us;
        any = true;
        uint32_t tick = tick_of(us);
        if (tick > last_tick) last_tick = tick;
        if (head & sysex_flag) {
            track.add_sysex(tick, sysex, n);
            return;
        }
        uint8_t status = uint8_t(head), d1 = uint8_t(head >> 8) & 0x7F, d2 = uint8_t(head >> 16) & 0x7F;
        track.add_short(tick, status, uint8_t(head >> 8), uint8_t(head >> 16));
        int channel = status & 0x0F;
        switch (status & 0xF0) {
        case 0x90:
            if (d2 > 0) {
                if (held[channel][d1] < 255) ++held[channel][d1];
                break;
            }
            [[fallthrough]];
        case 0x80:
            if (held[channel][d1] > 0) --held[channel][d1];
            break;
        case 0xB0:
            if (d1 == 64) pedals = uint16_t(d2 >= 64 ? pedals | (1u << channel) : pedals & ~(1u << channel));
            if (d1 == 120 || d1 >= 123) std::memset(held[channel], 0, sizeof held[channel]);
            break;
        }
    });
    // The take's end: what is still held is let go there.
    uint32_t end_tick = any && end_us != 0 ? tick_of(end_us) : last_tick;
    if (end_tick < last_tick) end_tick = last_tick;
    End e;
    for (int channel = 0; channel < 16; ++channel) {
        for (int key = 0; key < 128; ++key) {
            for (int n = held[channel][key]; n > 0; --n) {
                track.add_short(end_tick, uint8_t(0x80 | channel), uint8_t(key), 64);
                ++e.held_notes;
            }
        }
        if (pedals & (1u << channel)) {
            track.add_short(end_tick, uint8_t(0xB0 | channel), 64, 0);
            ++e.pedals;
        }
    }
    if (end != nullptr) *end = e;
    return smf_file_bytes(0, take_division, &track, 1, out, reason);
}

namespace {

// A file that could not be written: its bytes, kept until the program ends,
// and the journal that holds the same take on the disk meanwhile.
struct KeptFile {
    std::string stamp;  // the take's time in the name, YYYYMMDD-HHMMSS
    std::vector<uint8_t> bytes;
    int messages = 0;
    Take::End end;
    std::unique_ptr<TakeJournal> journal;
};

Take* recording = nullptr;
TakeJournal* recording_journal = nullptr;
Take* finished = nullptr;
TakeJournal* finished_journal = nullptr;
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

// ", 2 held notes released at its end", or nothing when nothing was held.
std::string end_text(const Take::End& e) {
    std::string notes = std::to_string(e.held_notes) +
                        (e.held_notes == 1 ? " held note released" : " held notes released");
    std::string pedals = e.pedals == 1 ? "the sustain pedal let up" : "the sustain pedals let up";
    if (e.held_notes > 0 && e.pedals > 0) return ", " + notes + " and " + pedals + " at its end";
    if (e.held_notes > 0) return ", " + notes + " at its end";
    if (e.pedals > 0) return ", " + pedals + " at its end";
    return "";
}

// One attempt; true when the file was written (and its journal is gone). A
// failure is one Warning.
bool try_to_write(Zindo* r, KeptFile& file, bool first_attempt) {
    std::string name;
    const char* reason = "";
    if (write_take(file, &name, &reason) == 0) {
        report_info(&r->sink, "Recorded %d messages to %s%s", file.messages, name.c_str(),
                    end_text(file.end).c_str());
        if (file.journal) {
            file.journal->mark_written(name);
            file.journal->remove();
        }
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
        for (KeptFile& file : kept) {
            TakeJournal* j = file.journal.get();
            if (j != nullptr && j->active() && j->messages_kept() > 0) {
                report_warning(
                    &r->sink,
                    "A take of %d messages was never written: its journal %s keeps %d of them, made into "
                    "a file at the next start in this folder",
                    file.messages, j->name().c_str(), j->messages_kept());
            } else {
                report_warning(&r->sink, "A take of %d messages was never written: it is lost", file.messages);
            }
        }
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
    std::unique_ptr<TakeJournal> journal(finished_journal);
    finished_journal = nullptr;
    if (t == nullptr) return;
    // The take no longer grows: its journal is brought to its end.
    if (journal) journal->finish();
    KeptFile file;
    file.stamp = finished_stamp;
    file.messages = t->messages();
    const char* reason = "";
    bool encoded = t->messages() > 0 && t->encode(&file.bytes, &reason, &file.end) == 0;
    if (t->messages() == 0) {
        report_info(&r->sink, "Recorded nothing: no file written");
        if (journal) journal->remove();
    } else if (!encoded) {
        report_warning(&r->sink, "Couldn't make a MIDI file of the take of %d messages: %s", t->messages(),
                       reason);
    }
    say_what_was_left_out(r, *t);
    delete t;
    file.journal = std::move(journal);
    if (encoded && !try_to_write(r, file, true)) kept.push_back(std::move(file));
}

// The journals a crash (or a take never written) left in this folder.
void recover_one(Zindo* r, const std::string& name) {
    JournalFile f;
    int error = 0;
    int opened = f.open_unheld(name.c_str(), &error);
    if (opened == 2) return;  // a run in this folder is recording into it
    std::vector<uint8_t> bytes;
    if (opened != 0 || !f.read_all(&bytes, &error)) {
        report_warning(&r->sink, "Couldn't read the take's journal %s: %s", name.c_str(), error_reason(error));
        return;
    }
    JournalContents c;
    std::unique_ptr<Take> t(read_journal(bytes, &c));
    if (!c.header_ok) {
        // A header that never reached the disk: the take had nothing yet.
        if (bytes.size() < journal_header_bytes) {
            remove_file(name.c_str(), &error);
            return;
        }
        report_warning(&r->sink, "%s is not a take's journal this program can read: left as it is", name.c_str());
        return;
    }
    if (!c.written_as.empty()) {
        // Its take was written: the journal only outlived its removal.
        remove_file(name.c_str(), &error);
        return;
    }
    if (!t) {
        report_warning(&r->sink, "Not enough memory to read the take's journal %s: left for the next start",
                       name.c_str());
        return;
    }
    if (c.damaged) {
        report_warning(&r->sink,
                       "The take's journal %s is damaged at byte %zu of %zu: what it holds before the damage, %d "
                       "messages, is kept",
                       name.c_str(), c.good_bytes, c.file_bytes, t->messages());
    }
    if (t->messages() == 0) {
        remove_file(name.c_str(), &error);
        return;
    }
    KeptFile file;
    file.stamp = c.stamp;
    file.messages = t->messages();
    const char* reason = "";
    std::string written;
    if (t->encode(&file.bytes, &reason, &file.end) != 0 || write_take(file, &written, &reason) != 0) {
        report_warning(&r->sink,
                       "Couldn't make the take in the journal %s into a file: %s; it is tried again at the "
                       "next start",
                       name.c_str(), reason);
        return;
    }
    report_info(&r->sink, "Recovered a take of %d messages to %s%s", file.messages, written.c_str(),
                end_text(file.end).c_str());
    if (!remove_file(name.c_str(), &error))
        report_warning(&r->sink, "Couldn't remove the take's journal %s: %s", name.c_str(), error_reason(error));
}

}  // namespace

void recover_take_journals(Zindo* r) {
    for (const std::string& name : current_folder_names("take-", ".journal")) recover_one(r, name);
}

static StartHook recover_at_start(recover_take_journals);

RecorderParser::RecorderParser(Zindo* r) {
    add_after_run_hook(after_run);
    recording_stamp = local_stamp();
    Take* t = new (std::nothrow) Take(recorder_reserve_bytes);
    if (t != nullptr && t->capacity() == 0) {
        delete t;
        t = nullptr;
    }
    TakeJournal* journal = nullptr;
    if (t == nullptr) {
        report_warning(&r->sink, "Not enough memory to record: %s could not be reserved",
                       size_text(recorder_reserve_bytes).c_str());
    } else {
        journal = new (std::nothrow) TakeJournal;
        if (journal != nullptr && !journal->begin(r, t, recording_stamp)) {
            delete journal;
            journal = nullptr;
        }
    }
    {
        CriticalSection::Guard guard(r->big_lock);
        recording = t;
        recording_journal = journal;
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
    // A take whose hook never ran (no environment to run it): its journal
    // stays on the disk for the next start.
    delete finished_journal;
    delete finished;
    finished = recording;
    finished_journal = recording_journal;
    if (finished != nullptr) finished->end_us = clock_now_us();
    finished_stamp = recording_stamp;
    recording = nullptr;
    recording_journal = nullptr;
}

static Parser* make_recorder_parser(Zindo* r) { return new RecorderParser(r); }

static ParserEntry recorder_parser_entry(make_recorder_parser, "RecorderParser");
