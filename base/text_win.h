// text_win: the console output channel of the whole system. Printers format
// their text and store it in a ring of 32 slots of 127 characters; a writer
// thread of the lowest priority takes the slots out and writes them in colour,
// so that printing never holds up the time-critical scheduler thread. When the
// ring is full, the thread that made the window (the main thread) waits,
// raising the writer's priority meanwhile; any other thread (the scheduler,
// device and reader threads) never waits for the console: its text is dropped
// and counted, and the writer says how much was lost once it has room again.
// Reports that tasks repeat faster than ten a second are summed up once a second.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <thread>

#include "platform/sync.h"
#include "platform/thread.h"

// Text kinds.
constexpr int text_normal = 0;
constexpr int text_warning = 1;
constexpr int text_error = 2;

using TextWriter = int (*)(const char* text, int kind);

class text_win {
public:
    static constexpr int slot_count = 32;
    static constexpr int slot_chars = 127;
    static constexpr int format_size = 2048;   // one formatted text, terminator included

    struct Slot {
        int kind;
        int length;
        char text[slot_chars + 1];
    };

    text_win();
    ~text_win();
    text_win(const text_win&) = delete;
    text_win& operator=(const text_win&) = delete;

    void open(TextWriter hook);
    void vprint(int kind, const char* format, va_list args);
    void close();

    // The console writer: the default writer.
    static int console_writer(const char* text, int kind);

    // Characters of text dropped because the ring was full when a thread that
    // must not wait printed, since the window was made.
    uint64_t dropped_chars() const { return dropped_total.load(std::memory_order_relaxed); }

    // The repeat limit of reports made by threads other than the window's
    // maker (tasks, handlers, device threads): up to repeat_limit reports of
    // one format in a second are written; after that they are counted, and one
    // line a second says how many more there were, until a second passes
    // without one.
    static constexpr int repeat_limit = 10;
    static constexpr int repeat_entries = 16;
    static constexpr int repeat_text_chars = 100;
    // Called by the reporting functions with the report's format and its
    // formatted text; false when the report is to be counted, not written.
    bool admit_report(const char* format, int kind, const char* text);

    Slot slots[slot_count];
    // head is changed only by the writer thread, under the ring lock. count is
    // atomic because the writer reads it outside the lock; its changes are made
    // under the lock, and the writer's read of a count of 2 or more is what
    // makes the printers' earlier writes to the head slot visible to it.
    int head = 0;
    std::atomic<int> count{0};
    std::atomic<TextWriter> writer{nullptr};
    std::atomic<int> is_open{0};
    CriticalSection ring_lock;
    Thread writer_thread;
    Event wake;
    std::atomic<int> running{0};
    // The last text stored did not end its line, and which thread stored it
    // (under the ring lock): another thread's text ends that line first.
    bool line_open = false;
    std::thread::id line_owner;
    // Set while the writer waits without a time limit. Waking a sleeping thread
    // costs several microseconds, so printers signal only then: after a print
    // the writer looks at the ring every millisecond for a while before it
    // goes to sleep again.
    std::atomic<bool> writer_asleep{false};
    static constexpr int polls_before_sleep = 100;

private:
    struct RepeatEntry {
        const char* format = nullptr;
        int kind = 0;
        uint32_t window_start = 0;  // timer milliseconds
        uint32_t last_seen = 0;
        int seen = 0;  // reports in the current second
        int suppressed = 0;  // of which not written
        bool flooding = false;
        char text[repeat_text_chars + 1] = "";
    };
    struct Summary {
        int kind;
        int count;
        char text[repeat_text_chars + 1];
    };

    static void writer_main(void* self);
    void write_pending();
    void write_direct(const char* text, int kind);
    // Writes the summaries of the seconds that have ended; true while some
    // reports are still counted (the writer then looks again within a second).
    bool flush_repeats();
    void print_summary(const Summary& s);

    // The thread that may wait for room in the ring: the one that made the window.
    std::thread::id waiting_thread = std::this_thread::get_id();
    std::atomic<uint64_t> dropped_total{0};
    std::atomic<uint64_t> dropped_unsaid{0};
    CriticalSection repeat_lock;
    RepeatEntry repeats[repeat_entries];
    std::atomic<bool> repeats_counted{false};

    // False when the writer thread could not be started: the window then
    // writes each text itself, at once, rather than filling a ring nobody empties.
    std::atomic<bool> thread_started{false};
};

void print(text_win* window, const char* format, ...) __attribute__((format(printf, 2, 3)));
void report_error(text_win** sink, const char* format, ...) __attribute__((format(printf, 2, 3)));
void report_info(text_win** sink, const char* format, ...) __attribute__((format(printf, 2, 3)));
void report_warning(text_win** sink, const char* format, ...) __attribute__((format(printf, 2, 3)));
