// The text window: printers format into storage of their own and copy the text
// into a ring of 32 slots under a short lock; a writer thread of the lowest
// priority empties the ring through the console writer or the output hook.
// Pieces of the same kind coalesce into the last pending slot, so a report's
// prefix, message and line end usually reach the console in one write.
#include "base/text_win.h"

#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "platform/losses.h"
#include "platform/system_info.h"
#include "platform/timer.h"

namespace {

// Console text attributes by kind: bright green, bright yellow, bright red,
// and grey for anything else.
int attribute_for(int kind) {
    switch (kind) {
    case text_normal: return 0x0A;
    case text_warning: return 0x0E;
    case text_error: return 0x0C;
    default: return 0x08;
    }
}

// Copies n characters, turning carriage returns into line feeds.
void copy_text(char* to, const char* from, int n) {
    for (int i = 0; i < n; ++i) to[i] = from[i] == '\r' ? '\n' : from[i];
}

void put(text_win* window, int kind, const char* format, ...) __attribute__((format(printf, 3, 4)));

void put(text_win* window, int kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    window->vprint(kind, format, args);
    va_end(args);
}

// A report whose sink is missing still reaches a human, on standard error.
void report(text_win** sink, int kind, const char* prefix, const char* format, va_list args) {
    if (sink == nullptr || *sink == nullptr) {
        std::fputs(prefix, stderr);
        std::vfprintf(stderr, format, args);
        std::fputs("\n", stderr);
        return;
    }
    text_win* window = *sink;
    char text[text_win::format_size];
    int length = std::vsnprintf(text, sizeof text, format, args);
    if (length < 0) text[0] = '\0';
    if (kind != text_normal && !window->admit_report(format, kind, text)) return;
    // Prefix, message and line end in one piece, so that no other thread's
    // text can fall between them.
    put(window, kind, "%s%s\n", prefix, text);
}

}  // namespace

text_win::text_win() = default;

text_win::~text_win() { close(); }

void text_win::open(TextWriter hook) {
    {
        CriticalSection::Guard guard(ring_lock);
        if (!is_open.load()) {
            head = 0;
            count.store(0);
            wake.reset();
            running.store(1);
            thread_started.store(writer_thread.start(writer_main, this, ThreadPriority::lowest));
        }
        if (hook != nullptr) {
            writer.store(hook);
            is_open.store(1);
            return;
        }
        // A terminal needs no console to be made and no screen buffer to be
        // enlarged: its scrollback is the user's to set.
        writer.store(console_writer);
        is_open.store(1);
    }
    SystemVersion version;
    if (!get_system_version(&version)) print(this, "GetVersionEx failed");
}

void text_win::vprint(int kind, const char* format, va_list args) {
    if (!is_open.load()) {
        // Two first printers race here; the second finds the window open.
        CriticalSection::Guard guard(ring_lock);
        if (!is_open.load()) open(nullptr);
    }

    // Text beyond 2047 characters is cut off rather than overflowing; a cut
    // text still ends its line. One place before the text is kept for a line
    // end that may have to go first (below).
    char buffer[format_size + 1];
    char* text = buffer + 1;
    int length = std::vsnprintf(text, format_size, format, args);
    if (length <= 0) return;
    if (length >= format_size) {
        length = format_size - 1;
        text[length - 1] = '\n';
    }
    copy_text(text, text, length);

    if (!thread_started.load()) {
        CriticalSection::Guard guard(ring_lock);
        write_direct(text, kind);
        return;
    }

    // The whole text goes into the ring under one holding of the lock, in
    // consecutive slots, so that nothing another thread prints falls inside
    // it. A line left open by another thread is ended first: a line holds
    // one thread's text only.
    const std::thread::id me = std::this_thread::get_id();
    uint32_t backoff = 1;
    bool raised = false;
    for (;;) {
        ring_lock.enter();
        char* from = text;
        int n = length;
        if (line_open && line_owner != me) {
            buffer[0] = '\n';
            from = buffer;
            ++n;
        }
        int pending = count.load(std::memory_order_relaxed);
        Slot* last = pending > 0 ? &slots[(head + pending - 1) % slot_count] : nullptr;
        bool into_last = last != nullptr && last->kind == kind && n + last->length < slot_chars + 1;
        int room = into_last ? n : (slot_count - pending) * slot_chars;
        int take = n;
        if (room < n) {
            if (me == waiting_thread) {
                // The ring is full: let the writer run ahead of everything
                // until there is room for the whole text, waiting longer each
                // time up to a second.
                ring_lock.leave();
                writer_thread.set_priority(ThreadPriority::time_critical);
                wake.set();
                sleep_ms(backoff);
                if (backoff < 1024) backoff *= 2;
                raised = true;
                continue;
            }
            // A thread that must never wait for the console: what fits goes,
            // cut after its last whole line, or ended with a line end of its
            // own; the rest is lost, and the writer will say how much.
            take = 0;
            for (int i = room - 1; i >= 0 && take == 0; --i)
                if (from[i] == '\n') take = i + 1;
            if (take == 0) take = room;
            bool ended = take > 0 && from[take - 1] != '\n';
            if (ended) from[take - 1] = '\n';  // the character it stands in for is lost too
            int stored = take - (from == buffer ? 1 : 0) - (ended ? 1 : 0);
            int lost = length - (stored > 0 ? stored : 0);
            dropped_total.fetch_add(uint64_t(lost), std::memory_order_relaxed);
            count_loss(LossKind::console_text, uint64_t(lost));
            dropped_unsaid.fetch_add(uint64_t(lost));
        }
        for (int done = 0; done < take;) {
            Slot* target = into_last ? last : nullptr;
            if (target == nullptr) {
                int p = count.load(std::memory_order_relaxed);
                target = &slots[(head + p) % slot_count];
                target->length = 0;
                target->kind = kind;
                count.store(p + 1);
            }
            int k = take - done < slot_chars ? take - done : slot_chars;
            std::memcpy(target->text + target->length, from + done, size_t(k));
            target->length += k;
            target->text[target->length] = '\0';
            target->kind = kind;
            done += k;
            into_last = false;
        }
        if (take > 0) {
            line_open = from[take - 1] != '\n';
            line_owner = me;
        }
        ring_lock.leave();
        if (take < n) wake.set();
        break;
    }
    if (raised) writer_thread.set_priority(ThreadPriority::lowest);
    // With count raised above, either the writer sees it before it sleeps or
    // this sees the writer asleep (both sides use sequentially consistent order).
    // A quarter-full ring is worth a wake-up too: a burst is then written while
    // it is printed, rather than after the printer has had to wait.
    if (writer_asleep.load() || count.load() >= slot_count / 4) wake.set();
}

void text_win::close() {
    if (!is_open.load()) return;
    running.store(0);
    wake.set();
    // These warnings go straight to the writer: the ring has no reader any more.
    // A thread that ended is joined, which releases its handle; one that did
    // not is let go. The event lives as long as the window, so a window opened
    // again after closing has it still, and its closing cannot fail.
    if (thread_started.load() && !writer_thread.join(1000)) {
        write_direct("Warning: text_win thread failed to exit\n", text_warning);
        if (!writer_thread.detach()) {
            write_direct("Warning: failed to close threadHandle in text_win cleanup\n", text_warning);
        }
    }
    thread_started.store(false);
    is_open.store(0);
}

int text_win::console_writer(const char* text, int kind) {
    console_write(text, attribute_for(kind));
    return 0;
}

void text_win::writer_main(void* self) {
    text_win* window = static_cast<text_win*>(self);
    int quiet_polls = polls_before_sleep;
    while (window->running.load()) {
        if (quiet_polls < polls_before_sleep) {
            window->wake.wait(1);
        } else {
            window->writer_asleep.store(true);
            // Counted reports are summed up a second after they began, printed
            // or not, so the writer does not sleep for ever while some wait.
            uint32_t limit = window->repeats_counted.load() ? 100 : wait_infinite;
            if (window->count.load() == 0 && window->running.load() && window->dropped_unsaid.load() == 0)
                window->wake.wait(limit);
            window->writer_asleep.store(false);
        }
        quiet_polls = window->count.load() > 0 ? 0 : quiet_polls + 1;
        window->write_pending();
        if (window->repeats_counted.load()) window->flush_repeats();
    }
    // Whatever was printed between the last round and the stop.
    window->write_pending();
    window->flush_repeats();
    window->write_pending();
}

void text_win::write_pending() {
    for (int pending = count.load(); pending > 0; pending = count.load()) {
        if (pending == 1) {
            // A printer may still be appending to the only pending slot, so it
            // is copied out under the lock.
            Slot local;
            ring_lock.enter();
            Slot& first = slots[head];
            local.kind = first.kind;
            local.length = first.length;
            std::memcpy(local.text, first.text, static_cast<size_t>(first.length) + 1);
            head = (head + 1) % slot_count;
            count.fetch_sub(1);
            ring_lock.leave();
            write_direct(local.text, local.kind);
        } else {
            // Printers only append to the last pending slot, so the head slot
            // stays as it is while it is written.
            write_direct(slots[head].text, slots[head].kind);
            ring_lock.enter();
            head = (head + 1) % slot_count;
            count.fetch_sub(1);
            ring_lock.leave();
        }
    }
    // The ring is empty now: room again for the word about what was lost.
    if (uint64_t lost = dropped_unsaid.exchange(0)) {
        // A line left open (its rest was what got lost) is ended first: the
        // word stands on a line of its own.
        ring_lock.enter();
        bool open = line_open;
        line_open = false;
        ring_lock.leave();
        char line[128];
        std::snprintf(line, sizeof line,
                      "%sWarning: %llu characters of output dropped: the console was not keeping up\n",
                      open ? "\n" : "", static_cast<unsigned long long>(lost));
        write_direct(line, text_warning);
    }
}

bool text_win::admit_report(const char* format, int kind, const char* text) {
    // The main thread's reports come from the user's own steps (a parser
    // being built, a file read) and are summed up there where needed; the
    // limit is for what tasks, handlers and device threads repeat.
    if (std::this_thread::get_id() == waiting_thread) return true;
    uint32_t now = timeGetTime();
    Summary due[2];
    int due_count = 0;
    bool admit = true;
    {
        CriticalSection::Guard guard(repeat_lock);
        RepeatEntry* e = nullptr;
        RepeatEntry* oldest = &repeats[0];
        for (RepeatEntry& r : repeats) {
            if (r.format == format && r.kind == kind) {
                e = &r;
                break;
            }
            if (r.format == nullptr) {
                if (oldest->format != nullptr) oldest = &r;
            } else if (oldest->format != nullptr && int32_t(r.last_seen - oldest->last_seen) < 0) {
                oldest = &r;
            }
        }
        if (e == nullptr) {
            // A format not seen lately takes the place of the one seen longest ago,
            // whose count, if any, is said first.
            e = oldest;
            if (e->format != nullptr && e->suppressed > 0) {
                due[due_count++] = Summary{e->kind, e->suppressed, {}};
                std::memcpy(due[due_count - 1].text, e->text, sizeof e->text);
            }
            *e = RepeatEntry{};
            e->format = format;
            e->kind = kind;
            e->window_start = now;
        }
        uint32_t age = now - e->window_start;
        if (age >= 1000) {
            if (e->suppressed > 0) {
                due[due_count++] = Summary{e->kind, e->suppressed, {}};
                std::memcpy(due[due_count - 1].text, e->text, sizeof e->text);
            }
            // A second or more without any: back to writing them.
            bool quiet = age >= 2000 || now - e->last_seen >= 1000;
            e->flooding = !quiet && (e->flooding || e->seen > repeat_limit);
            e->window_start = now;
            e->seen = 0;
            e->suppressed = 0;
        }
        e->last_seen = now;
        ++e->seen;
        if (e->flooding || e->seen > repeat_limit) {
            e->flooding = true;
            ++e->suppressed;
            std::snprintf(e->text, sizeof e->text, "%s", text);
            repeats_counted.store(true);
            admit = false;
        }
    }
    for (int i = 0; i < due_count; ++i) print_summary(due[i]);
    return admit;
}

bool text_win::flush_repeats() {
    uint32_t now = timeGetTime();
    Summary due[repeat_entries];
    int due_count = 0;
    bool still = false;
    {
        CriticalSection::Guard guard(repeat_lock);
        for (RepeatEntry& e : repeats) {
            if (e.format == nullptr || e.suppressed == 0) continue;
            if (now - e.window_start < 1000) {
                still = true;
                continue;
            }
            due[due_count] = Summary{e.kind, e.suppressed, {}};
            std::memcpy(due[due_count].text, e.text, sizeof e.text);
            ++due_count;
            // Still flooding: the next second's reports are counted too.
            e.window_start = now;
            e.seen = 0;
            e.suppressed = 0;
        }
        repeats_counted.store(still);
    }
    for (int i = 0; i < due_count; ++i) print_summary(due[i]);
    return still;
}

void text_win::print_summary(const Summary& s) {
    put(this, s.kind, "%s\"%s\" came %d more time%s in the last second\n",
        s.kind == text_error ? "Error: " : "Warning: ", s.text, s.count, s.count == 1 ? "" : "s");
}

void text_win::write_direct(const char* text, int kind) {
    TextWriter w = writer.load();
    if (w != nullptr) w(text, kind);
}

void print(text_win* window, const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (window != nullptr) {
        window->vprint(text_normal, format, args);
    } else {
        std::vfprintf(stderr, format, args);
    }
    va_end(args);
}

void report_error(text_win** sink, const char* format, ...) {
    va_list args;
    va_start(args, format);
    report(sink, text_error, "Error: ", format, args);
    va_end(args);
}

void report_info(text_win** sink, const char* format, ...) {
    va_list args;
    va_start(args, format);
    report(sink, text_normal, "Info: ", format, args);
    va_end(args);
}

void report_warning(text_win** sink, const char* format, ...) {
    va_list args;
    va_start(args, format);
    report(sink, text_warning, "Warning: ", format, args);
    va_end(args);
}
