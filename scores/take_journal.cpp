// The take's journal: its writer thread, and reading a journal back.
#include "scores/take_journal.h"

#include <cstring>
#include <new>

#include "core/zindo.h"
#include "platform/files.h"
#include "timing/clock.h"

namespace {

// Copies a take's published records to disk in checksummed blocks and rebuilds a take from such a
// file. begin() writes and syncs a header, then starts the thread, which wakes every period and
// lets flush() append what is new. finish() stops and joins that thread; mark_written() and
// remove() call it first, because the file and its offsets are used without a lock. read_journal()
// accepts blocks in order and stops at the first one that fails a check.
const char header_magic[8] = {'Z', 'P', 'T', 'A', 'K', 'E', 'J', '1'};
const uint8_t block_magic[4] = {'Z', 'P', 'J', 'B'};
const uint8_t written_magic[4] = {'Z', 'P', 'J', 'D'};
constexpr uint32_t format_version = 1;
constexpr size_t stamp_at = 16, stamp_bytes = 16;

// memcpy lets a field sit at any address; its bytes stay in the machine's own order, so a journal
// is read back on a machine of the same order.
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

struct CrcTable {
    uint32_t t[256];
    CrcTable() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // Eight steps, one per bit of the index, lowest bit first. Index 128 shifts down to 1
            // in seven steps and the eighth gives 0xEDB88320.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
    }
};
const CrcTable crc_table;

}  // namespace

// The inversions on entry and exit cancel when one result is passed on as the next crc, so a head
// and its payload, held apart in memory, get the checksum of the two joined.
uint32_t crc32_of(const uint8_t* bytes, size_t n, uint32_t crc) {
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) crc = crc_table.t[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::atomic<int64_t> TakeJournal::worst_lag_us_{0};

TakeJournal::~TakeJournal() { finish(); }

bool TakeJournal::begin(Zindo* r, const Take* take, const std::string& stamp) {
    r_ = r;
    take_ = take;
    int error = 0;
    int made = 2;
    // Only a result of 2 moves on to another name: take-S.journal, then take-S-2.journal, up to
    // take-S-999.journal. Any other result ends the search.
    for (int n = 1; n < 1000 && made == 2; ++n) {
        name_ = "take-" + stamp + (n > 1 ? "-" + std::to_string(n) : std::string()) + ".journal";
        made = file_.create(name_.c_str(), &error);
    }
    uint8_t header[journal_header_bytes] = {};
    std::memcpy(header, header_magic, sizeof header_magic);
    put32(header + 8, format_version);
    put32(header + 12, uint32_t(journal_header_bytes));
    // At most 15 bytes are copied into the zeroed 16-byte field, so a terminating zero always
    // remains.
    std::memcpy(header + stamp_at, stamp.data(), stamp.size() < stamp_bytes ? stamp.size() : stamp_bytes - 1);
    put32(header + journal_header_bytes - 4, crc32_of(header, journal_header_bytes - 4));
    size_t done = 0;
    bool ok = made == 0 && file_.write_at(0, header, sizeof header, nullptr, 0, &done, &error) &&
              file_.sync(&error);
    if (ok) {
        file_at_ = journal_header_bytes;
        ok = thread_.start(thread_main, this, ThreadPriority::normal);
        if (!ok) error = EAGAIN;
    }
    if (!ok) {
        char path[4096];
        full_path_of(name_.c_str(), path, sizeof path);
        report_warning(&r->sink,
                       "Couldn't keep a journal of the take at %s: %s; the take lives in memory until Return",
                       path, error_reason(error));
        // The file is removed only if this call created it; otherwise the name may belong to
        // another journal.
        if (made == 0) {
            file_.close();
            remove_file(name_.c_str(), &error);
        }
        name_.clear();
        return false;
    }
    return true;
}

void TakeJournal::thread_main(void* self) { static_cast<TakeJournal*>(self)->run(); }

void TakeJournal::run() {
    while (!stop_.load(std::memory_order_acquire)) {
        wake_.wait(period_ms);
        flush();
    }
    // Picks up records published after the loop's last flush.
    flush();
}

// Writes what was published since the last time as one block, and syncs it.
// A write or a sync that fails is tried again, whole, at the next wake: the
// block goes at the same place, so a part written meanwhile is overwritten.
void TakeJournal::flush() {
    size_t end = take_->published();
    if (end == written_ && failing_ == 0) return;
    const uint8_t* payload = take_->data() + written_;
    size_t n = end - written_;
    uint8_t head[journal_block_head_bytes];
    std::memcpy(head, block_magic, sizeof block_magic);
    put32(head + 4, uint32_t(n));
    int messages = Take::walk(take_->data(), written_, end, [](int64_t, uint32_t, const uint8_t*, uint32_t) {});
    put32(head + 8, uint32_t(messages));
    // The checksum covers the magic, length and count as well as the payload, so a damaged length
    // is caught too.
    put32(head + 12, crc32_of(payload, n, crc32_of(head, 12)));
    size_t done = 0;
    int error = 0;
    bool ok = (n == 0 || file_.write_at(file_at_, head, sizeof head, payload, n, &done, &error)) &&
              file_.sync(&error);
    if (!ok) {
        if (failing_ == 0) {
            report_warning(&r_->sink,
                           "The take's journal %s stopped after %d message%s: %s; the take goes on in memory, and "
                           "the journal is tried again every %u ms",
                           name_.c_str(), kept_messages_.load(), kept_messages_.load() == 1 ? "" : "s",
                           error_reason(error), unsigned(period_ms));
        }
        failing_ = error;
        return;
    }
    if (failing_ != 0) {
        report_info(&r_->sink, "The take's journal %s caught up", name_.c_str());
        failing_ = 0;
    }
    if (n == 0) return;
    // The block's first message waited longest.
    int64_t first_us = 0;
    std::memcpy(&first_us, payload, sizeof first_us);
    int64_t lag = clock_now_us() - first_us;
    if (lag > worst_lag_us_.load(std::memory_order_relaxed)) worst_lag_us_.store(lag, std::memory_order_relaxed);
    // Both offsets move only after a successful sync. They differ because file_at_ also counts the
    // header and block heads, while written_ counts the take's bytes alone.
    file_at_ += sizeof head + n;
    written_ = end;
    kept_messages_.fetch_add(messages, std::memory_order_release);
}

void TakeJournal::finish() {
    if (!thread_.running()) return;
    // The flag is set before the wake; the other way round, the thread could wake, miss it and
    // wait another period.
    stop_.store(true, std::memory_order_release);
    wake_.set();
    thread_.join(wait_infinite);
}

void TakeJournal::mark_written(const std::string& take_name) {
    finish();
    // A failure still standing means the last block may be incomplete, and the end mark must not
    // follow or replace it.
    if (!file_.is_open() || failing_ != 0) return;
    uint8_t head[journal_block_head_bytes];
    std::memcpy(head, written_magic, sizeof written_magic);
    put32(head + 4, uint32_t(take_name.size()));
    put32(head + 8, 0);
    const uint8_t* name = reinterpret_cast<const uint8_t*>(take_name.data());
    put32(head + 12, crc32_of(name, take_name.size(), crc32_of(head, 12)));
    size_t done = 0;
    int error = 0;
    if (file_.write_at(file_at_, head, sizeof head, name, take_name.size(), &done, &error)) file_.sync(&error);
}

void TakeJournal::remove() {
    finish();
    if (!file_.is_open()) return;
    int error = 0;
    if (!remove_file(name_.c_str(), &error))
        report_warning(&r_->sink, "Couldn't remove the take's journal %s: %s", name_.c_str(), error_reason(error));
    file_.close();
}

// The caller owns the returned Take. A null result means a bad header or no memory, and header_ok
// tells which; damage further on still returns the records before it.
Take* read_journal(const std::vector<uint8_t>& bytes, JournalContents* c) {
    c->file_bytes = bytes.size();
    c->good_bytes = 0;
    c->damaged = false;
    c->header_ok = bytes.size() >= journal_header_bytes && std::memcmp(bytes.data(), header_magic, 8) == 0 &&
                   get32(bytes.data() + 8) == format_version &&
                   get32(bytes.data() + journal_header_bytes - 4) ==
                       crc32_of(bytes.data(), journal_header_bytes - 4);
    if (!c->header_ok) return nullptr;
    const char* stamp = reinterpret_cast<const char*>(bytes.data() + stamp_at);
    c->stamp.assign(stamp, strnlen(stamp, stamp_bytes));
    // The file's size is always enough room, since records take the same space in the take as in
    // the payloads and the heads are extra.
    Take* take = new (std::nothrow) Take(bytes.size());
    if (take == nullptr || take->capacity() == 0) {
        delete take;
        return nullptr;
    }
    size_t at = journal_header_bytes;
    while (at < bytes.size()) {
        const uint8_t* head = bytes.data() + at;
        if (bytes.size() - at < journal_block_head_bytes) break;
        bool written = std::memcmp(head, written_magic, 4) == 0;
        if (!written && std::memcmp(head, block_magic, 4) != 0) break;
        uint32_t n = get32(head + 4);
        // The head was checked to fit, so the subtraction cannot go below zero, and comparing this
        // way avoids an overflow that adding n to at could cause.
        if (bytes.size() - at - journal_block_head_bytes < n) break;
        const uint8_t* payload = head + journal_block_head_bytes;
        if (crc32_of(payload, n, crc32_of(head, 12)) != get32(head + 12)) break;
        if (written) {
            c->written_as.assign(reinterpret_cast<const char*>(payload), n);
            at += journal_block_head_bytes + n;
            break;
        }
        // Whole records only, as many as the head says.
        size_t whole = 0;
        int messages = Take::walk(payload, 0, n, [&](int64_t, uint32_t, const uint8_t* p, uint32_t length) {
            whole = size_t(p - payload) + Take::padded(length);
        });
        // A short message takes 12 bytes and a system exclusive of 5 bytes takes 12 + 8, so a
        // block of both must give 2 messages and whole = 32 = n. Checking before the second walk
        // keeps any part of a rejected block out of the take.
        if (messages != int(get32(head + 8)) || whole != n) break;
        Take::walk(payload, 0, n, [take](int64_t us, uint32_t h, const uint8_t* sysex, uint32_t length) {
            if (h & Take::sysex_flag)
                take->add_sysex(us, sysex, length);
            else
                take->add_short(us, h);
        });
        at += journal_block_head_bytes + n;
    }
    // After a break on a bad block, at still points to its start. Bytes after an end mark also
    // count as damage.
    c->good_bytes = at;
    c->damaged = at < bytes.size();
    return take;
}
