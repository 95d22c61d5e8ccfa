// The journal of a take: what RecorderParser records goes to a file beside
// the takes as it comes, take-YYYYMMDD-HHMMSS.journal, so that a take
// outlives the program (a crash, SIGKILL, a power cut). At Return the take
// becomes its MIDI file and the journal goes; at the next start in the folder
// a journal that no running program holds becomes the take's file.
//
// Who does what: the scheduler thread appends each message to the Take (its
// block reserved before the run) and publishes the new end with a release
// store; that block is the hand-off, one writer and one reader, never
// wrapping and never full before the take is (see Take). The journal's own
// thread wakes every 50 ms, reads what was published since (acquire), writes
// it as one block and syncs it (fdatasync), so that what arrived more than
// about 0.1 s before any end is on the disk (the benchmark measures it). The scheduler thread never
// writes, waits or allocates for the journal.
//
// The file: a header of 64 bytes (the magic "ZPTAKEJ1", the format's version,
// the take's stamp, a CRC-32 of the rest), then blocks, each a head of 16
// bytes (the magic "ZPJB", the payload's length, its messages, a CRC-32 of
// the head's first 12 bytes and the payload) and the payload: the Take's own
// records, whole. A block cut short (a torn tail) or that fails its check
// ends what is read; everything before it is kept. A last block of the magic
// "ZPJD" names the take's file once it is written.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/journal_file.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "scores/recorder_parser.h"

class Zindo;

constexpr size_t journal_header_bytes = 64;
constexpr size_t journal_block_head_bytes = 16;

class TakeJournal {
public:
    TakeJournal() = default;
    ~TakeJournal();  // finishes
    TakeJournal(const TakeJournal&) = delete;
    TakeJournal& operator=(const TakeJournal&) = delete;

    // Main thread, before the run: makes the journal for the take, writes its
    // header, syncs it and starts the writer. false, after a Warning that
    // says why, when it could not (the take then lives in memory alone).
    bool begin(Zindo* r, const Take* take, const std::string& stamp);
    // Main thread: stops the writer once it has written and synced all the
    // take holds (the take no longer grows). The file stays, locked, until
    // remove() or the destructor.
    void finish();
    // Main thread, once the take is in its MIDI file: a last block says so
    // (synced), so that a journal that comes back after all (a power cut
    // before the folder's removal of it reached the disk) is only removed at
    // the next start, never made into the take a second time; then the file
    // goes.
    void mark_written(const std::string& take_name);
    void remove();
    const std::string& name() const { return name_; }
    bool active() const { return file_.is_open(); }
    // Messages on the disk.
    int messages_kept() const { return kept_messages_.load(std::memory_order_acquire); }

    // How often the writer wakes, in ms.
    static constexpr uint32_t period_ms = 50;

    // Since the last reset, the longest time from a message's arrival to the
    // moment its block was synced, in microseconds (for the benchmark).
    static int64_t worst_lag_us() { return worst_lag_us_.load(std::memory_order_relaxed); }
    static void reset_worst_lag() { worst_lag_us_.store(0, std::memory_order_relaxed); }

private:
    static void thread_main(void* self);
    void run();
    void flush();

    Zindo* r_ = nullptr;
    const Take* take_ = nullptr;
    std::string name_;
    JournalFile file_;
    Thread thread_;
    Event wake_;
    std::atomic<bool> stop_{false};
    // The writer's own: how much of the take and of the file are done.
    size_t written_ = 0;
    uint64_t file_at_ = 0;
    int failing_ = 0;  // the error of the last failed write, 0 when none
    std::atomic<int> kept_messages_{0};
    static std::atomic<int64_t> worst_lag_us_;
};

// What a journal holds, read back: the take's stamp and its records (a Take
// of its own), and where the damage, if any, began.
struct JournalContents {
    std::string stamp;
    size_t good_bytes = 0;  // of the file, up to the damage (all when none)
    size_t file_bytes = 0;
    bool damaged = false;  // something after good_bytes could not be read
    bool header_ok = false;
    std::string written_as;  // the take's file, when it was written
};
// Reads a journal's bytes into *take (made to fit): false when the header is
// not a journal's.
Take* read_journal(const std::vector<uint8_t>& bytes, JournalContents* contents);

uint32_t crc32_of(const uint8_t* bytes, size_t n, uint32_t crc = 0);
