// The input path: the device callback queues each incoming event in a fixed
// ring and wakes the scheduler thread, which turns the events into Messages
// and calls the current parser's handlers under the big lock. Also opening
// and closing input nodes.
//
// System exclusive is copied once on its way in: the device's decoder writes
// it into one of the node's receive buffers, each big enough for the longest
// message taken (midi_sysex_limit()), and the parser reads those very bytes.
// A parser that keeps the message borrows the bytes: the buffer goes back to
// the device with a spare taken when the input opened, and the bytes become a
// spare again when the parser lets the message go (ReceiveBytes, in
// midi/nodes.h). A buffer that finds no spare waits for one, so the scheduler
// thread never allocates bytes for system exclusive; a buffer given back
// unread goes back as it is.
//
// The queue is an SpscRing with one writer (the callback of the one open
// input) and one reader (process_input, under the big lock). process_input
// takes only what was queued when it began, so that under a flood the
// scheduler thread comes back to its loop (and lets go of the big lock) at
// least once per queueful.
//
// The callback runs on the device's own thread, which may be the JACK process
// callback: it takes no lock, allocates nothing and prints nothing. Device
// errors are counted there and reported by process_input.
//
// Receive buffers live in one block per node, freed when the node closes.
// Records of buffers carry the generation of the node's block, and the block
// is freed under the big lock, so process_input never reads a buffer of a
// freed block: it drops records of an older generation without touching them.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/exception.h"
#include "midi/midi_svc.h"
#include "midi/nodes.h"
#include "platform/losses.h"
#include "platform/timer.h"
#include "timing/clock.h"
#include "timing/statistic.h"

namespace {

struct InputRecord {
    uint32_t word;  // the packed short message
    uint32_t stamp;  // ms since the input started; the buffers' generation for a buffer
    int32_t node;
    MIDIHDR* buffer;   // a returned receive buffer, or null
    int64_t stamp_ns;  // arrival on monotonic_ns()
};

// The queue's usage: the number queued is the ring's write index less its
// read index, so neither side counts anything for it; the high-water mark is
// kept by the writer alone, from its copy of the read index (a number never
// below the truth), loading the reader's index only when that copy says a new
// mark may have been reached. A reset (another thread, rarely) may race with
// one raise of the mark, which then counts or not.
class QueueUsage : public UsageCounter {
public:
    explicit QueueUsage(SpscRing<InputRecord, 1024>& ring) : UsageCounter(input_queue_capacity, ""), ring_(ring) {}
    void reset() override { high.store(int(ring_.size()), std::memory_order_relaxed); }
    void print(FILE*) override {}
    // Writer side, after a push.
    void note_push() {
        int h = high.load(std::memory_order_relaxed);
        if (int(ring_.size_at_most()) <= h) return;
        int now = int(ring_.size_for_writer());
        if (now > h) high.store(now, std::memory_order_relaxed);
    }
    int current() const { return int(ring_.size()); }

    alignas(64) std::atomic<int> high{0};

private:
    SpscRing<InputRecord, 1024>& ring_;
};

struct InputQueue {
    // The ring's power-of-two size; the queue itself holds input_queue_capacity.
    SpscRing<InputRecord, 1024> ring;
    QueueUsage usage{ring};
};
static_assert(input_queue_capacity <= 1024, "the input queue's ring is too small");
// Records process_input takes before it gives their slots back (a power of two).
constexpr int input_release_batch = 64;

InputQueue queue;
std::atomic<uint64_t> dropped{0};   // records lost to a full queue, for the benchmarks
// Callbacks inside, counted by the epoch they entered in: the barrier moves
// the epoch on and waits only for those that entered before, so a device that
// never stops calling cannot hold it up. What a callback reads without a lock
// (the input table, the handler table) is retired only past a barrier. The
// callback changes these for every message: a cache line of their own, which
// the scheduler thread does not touch.
struct alignas(64) Filter {
    std::atomic<uint32_t> epoch{0};
    std::atomic<int> inside[2] = {{0}, {0}};
};
Filter filter;
// Set by the callback, taken by process_input: read before they are taken,
// so that a call with nothing waiting writes nothing.
alignas(64) std::atomic<int> orphans_waiting{0};
// Set when borrowed bytes came back to a node whose headers wait for them.
std::atomic<int> returns_waiting{0};
std::atomic<int> errors_waiting{0};
// Set when a device finished a long send.
std::atomic<int> sends_finished{0};
// Errors of a callback whose handle matched no node.
std::atomic<uint32_t> stray_input_errors{0};
std::atomic<uint32_t> stray_sysex_errors{0};
// Block generations are unique for the program's life (a new service's nodes
// start at 0 again while records of an old block may still be queued).
std::atomic<uint32_t> last_generation{0};
bool push(const InputRecord& r) {
    if (!queue.ring.push_within(r, uint32_t(input_queue_capacity))) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        count_loss(LossKind::input_queue);
        return false;
    }
    queue.usage.note_push();
    return true;
}

// The arrival instant the device layer gives the callback; now, for a caller
// that gives none.
int64_t arrival_ns() {
    int64_t ns = midi_in_arrival_ns();
    return ns != 0 ? ns : monotonic_ns();
}

void wake_scheduler() {
    if (Event* e = midi_wake.load()) e->set();
}

// A device callback's stay: the tables it reads stay while it is inside.
class Inside {
public:
    Inside() {
        for (;;) {
            epoch_ = filter.epoch.load();
            filter.inside[epoch_ & 1].fetch_add(1);
            // Counted in an epoch the barrier has not yet moved past.
            if (filter.epoch.load() == epoch_) break;
            filter.inside[epoch_ & 1].fetch_sub(1);
        }
        table_ = live_input_table.load(std::memory_order_acquire);
    }
    ~Inside() { filter.inside[epoch_ & 1].fetch_sub(1); }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

    // The open input node whose device handle this is (the last such in
    // node order), 0 when none. A node's handle is set only while its
    // device is open.
    int node_of(MidiHandle* handle) const {
        int found = 0;
        if (table_ == nullptr) return found;
        for (int i = 0; i < table_->count; ++i)
            if (table_->items[i].handle == handle && table_->items[i].kind == device_node) found = i;
        return found;
    }
    InputNode* node_at(int n) const {
        return table_ != nullptr && n >= 0 && n < table_->count ? &table_->items[n] : nullptr;
    }

private:
    uint32_t epoch_ = 0;
    InputTable* table_ = nullptr;
};

// The parser's slot for the status, read without the big lock: a filter only.
bool wanted(uint8_t status) {
    const MessageHandlers* p = current_handlers.load();
    return p != nullptr && p->slot_for(status) != nullptr;
}

// Under the big lock (the scheduler thread, or a closer).
InputNode* node_at(int n) {
    InputTable* t = input_table.get();
    return t != nullptr && n >= 0 && n < t->count ? &t->items[n] : nullptr;
}

// The ring holds more than a node has buffers, so it cannot be full.
void keep_orphan(InputNode& node, MIDIHDR* b) {
    node.orphans.push(b);
    orphans_waiting.store(1);
}

// The receive-buffer operations of a node's device, or of its serial
// interface, which takes buffers the same way.
bool prepare_header(InputNode& node, MIDIHDR* b) {
    if (node.kind == serial_node) return node.serial->prepare_buffer(b) == 0;
    return midiInPrepareHeader(node.handle, b, sizeof *b) == MMSYSERR_NOERROR;
}

bool add_header(InputNode& node, MIDIHDR* b) {
    if (node.kind == serial_node) return node.serial->add_buffer(b) == 0;
    return midiInAddBuffer(node.handle, b, sizeof *b) == MMSYSERR_NOERROR;
}

bool unprepare_header(InputNode& node, MIDIHDR* b) {
    if (node.kind == serial_node) return node.serial->unprepare_buffer(b) == 0;
    return midiInUnprepareHeader(node.handle, b, sizeof *b) == MMSYSERR_NOERROR;
}

void hand_back(InputNode& node, int n, MIDIHDR* b) {
    if (!add_header(node, b))
        report_warning(midi_sink, "on \"%s\" (node %d) unable to add sysex input buffer", node.name, n);
}

void return_orphans() {
    InputTable* t = input_table.get();
    for (int n = 0; n < t->count; ++n) {
        InputNode& node = t->items[n];
        MIDIHDR* b = nullptr;
        while (node.orphans.try_pop(&b)) hand_back(node, n, b);
    }
}

void put_spare_or_free(ReceiveBytes* home, char* bytes) {
    for (std::atomic<char*>& slot : home->spare) {
        char* none = nullptr;
        if (slot.compare_exchange_strong(none, bytes)) return;
    }
    std::free(bytes);  // more blocks than the opening made: never
}

void free_spares(ReceiveBytes* home) {
    for (std::atomic<char*>& slot : home->spare) std::free(slot.exchange(nullptr));
}

void drop_holder(ReceiveBytes* home) {
    if (home->holders.fetch_sub(1) != 1) return;
    free_spares(home);
    delete home;
}

// Gives the headers that wait for bytes the spares there are now, and hands
// them back to the device. Under the big lock.
void refill_waiting(InputNode& node, int n) {
    while (node.waiting_count > 0) {
        char* spare = take_spare(node.receive);
        if (spare == nullptr) break;
        MIDIHDR* h = node.waiting[--node.waiting_count];
        h->data = spare;
        if (!prepare_header(node, h))
            report_warning(midi_sink, "on \"%s\" (node %d) unable to prepare sysex input buffer", node.name, n);
        else
            hand_back(node, n, h);
    }
    // Bytes that come back from now on wake the scheduler while some wait.
    node.receive->wanted.store(node.waiting_count);
}

void refill_all_waiting() {
    InputTable* t = input_table.get();
    for (int n = 0; t != nullptr && n < t->count; ++n) {
        InputNode& node = t->items[n];
        if (node.waiting_count > 0 && node.receive != nullptr) refill_waiting(node, n);
    }
}

// A header whose bytes a kept message took, with no spare to give it: it
// leaves the device until bytes come back.
void wait_for_bytes(InputNode& node, int n, MIDIHDR* b) {
    if (!unprepare_header(node, b))
        report_warning(midi_sink, "on \"%s\" (node %d) unable to unprepare sysex input buffer", node.name, n);
    b->data = nullptr;
    node.waiting[node.waiting_count++] = b;
    // Published before looking again, so that bytes that came back meanwhile
    // are either seen here or wake the scheduler.
    node.receive->wanted.store(node.waiting_count);
    refill_waiting(node, n);
    if (node.waiting_count == sysex_buffer_count && !node.waiting_said) {
        node.waiting_said = 1;
        report_warning(midi_sink,
                       "on \"%s\" (node %d) the parser keeps the bytes of every receive buffer: system "
                       "exclusive is dropped until it lets a message go",
                       node.name, n);
    }
}

void report_count(InputNode* node, int n, uint32_t count, const char* once, const char* many) {
    const char* name = node != nullptr ? node->name : "";
    if (count == 1)
        report_warning(midi_sink, once, name, n);
    else if (count > 1)
        report_warning(midi_sink, many, name, n, unsigned(count));
}

// The device errors counted by the callback since the last call.
void report_device_errors() {
    static const char* const input_once = "on \"%s\" (node %d) input error";
    static const char* const input_many = "on \"%s\" (node %d) input error (%u times)";
    static const char* const sysex_once = "on \"%s\" (node %d) sysex input error";
    static const char* const sysex_many = "on \"%s\" (node %d) sysex input error (%u times)";
    report_count(node_at(0), 0, stray_input_errors.exchange(0), input_once, input_many);
    report_count(node_at(0), 0, stray_sysex_errors.exchange(0), sysex_once, sysex_many);
    InputTable* t = input_table.get();
    if (t == nullptr) return;
    for (int n = 0; n < t->count; ++n) {
        InputNode& node = t->items[n];
        report_count(&node, n, node.input_errors.exchange(0), input_once, input_many);
        report_count(&node, n, node.sysex_errors.exchange(0), sysex_once, sysex_many);
        if (uint32_t k = node.cut_messages.exchange(0)) {
            unsigned status = node.cut_status.load();
            if (k == 1)
                report_warning(midi_sink,
                               "on \"%s\" (node %d) an incomplete message (status 0x%02X) cut short by a status "
                               "byte was dropped",
                               node.name, n, status);
            else
                report_warning(midi_sink,
                               "on \"%s\" (node %d) %u incomplete messages cut short by a status byte were "
                               "dropped (the last of status 0x%02X)",
                               node.name, n, unsigned(k), status);
        }
        report_count(&node, n, node.stray_bytes.exchange(0),
                     "on \"%s\" (node %d) data bytes with no status before them (or an end of sysex with no "
                     "start) were dropped",
                     "on \"%s\" (node %d) data bytes with no status before them (or an end of sysex with no "
                     "start) were dropped (%u times)");
        report_count(&node, n, node.sysex_cut.exchange(0),
                     "on \"%s\" (node %d) an incomplete sysex message cut short by a status byte was dropped",
                     "on \"%s\" (node %d) incomplete sysex messages cut short by a status byte were dropped (%u "
                     "times)");
        report_count(&node, n, node.sysex_no_room.exchange(0),
                     "on \"%s\" (node %d) a sysex message was dropped: every receive buffer was in use",
                     "on \"%s\" (node %d) sysex messages were dropped: every receive buffer was in use (%u "
                     "times)");
        if (uint32_t k = node.sysex_too_long.exchange(0)) {
            unsigned length = node.too_long_length.load();
            unsigned limit = node.sysex_buffer_bytes != 0 ? node.sysex_buffer_bytes : midi_sysex_limit();
            if (k == 1)
                report_warning(midi_sink,
                               "on \"%s\" (node %d) a sysex message of %u bytes was dropped: longer than the "
                               "limit of %u bytes (ZINDO_SYSEX_LIMIT)",
                               node.name, n, length, limit);
            else
                report_warning(midi_sink,
                               "on \"%s\" (node %d) %u sysex messages were dropped, the last of %u bytes: longer "
                               "than the limit of %u bytes (ZINDO_SYSEX_LIMIT)",
                               node.name, n, unsigned(k), length, limit);
        }
    }
}

// A receive buffer came back with a whole system exclusive in it: the parser
// reads those bytes in place.
void deliver_sysex(const InputRecord& rec) {
    InputNode* found = node_at(rec.node);
    if (found == nullptr) return;
    InputNode& node = *found;
    int n = rec.node;
    // A buffer of headers that have been freed since: never read it.
    if (rec.stamp != node.sysex_generation.load()) return;
    MIDIHDR* b = rec.buffer;
    uint32_t length = b->bytes_recorded;
    uint8_t* data = reinterpret_cast<uint8_t*>(b->data);
    const MessageHandlers* parser = current_handlers.load();
    // Only whole messages come back from buffers of the limit's size; a
    // buffer given back empty (a reset) is not a message.
    if (length < 2 || data[0] != 0xF0 || data[length - 1] != 0xF7 || parser == nullptr ||
        parser->system == nullptr) {
        hand_back(node, n, b);
        return;
    }
    ExtendedData* payload = new (std::nothrow) ExtendedData;
    if (payload == nullptr) {
        hand_back(node, n, b);
        return;
    }
    payload->ed_type = ed_sysex;
    payload->sysex.adopt(data, int32_t(length));
    Message m;
    m.time = 0;
    m.arrival_us = clock_us_at_ns(rec.stamp_ns);  // when its last byte came
    m.node = uint8_t(n);
    m.status = extended_status;
    m.ext = SharedRef<ExtendedData>(payload);
    if (m.ext.is_null()) {
        hand_back(node, n, b);  // the payload went with the failed count block, not the bytes
        return;
    }
    parser->system(&m);
    if (m.ext.count() == 1) {
        // Nobody kept it: the bytes go back to the device as they are.
        payload->sysex.release();
        hand_back(node, n, b);
        return;
    }
    // The parser kept the message: it borrows the bytes, which come back
    // when it is let go, and the buffer goes on with a spare meanwhile (taken
    // when the input opened, so that nothing is allocated here).
    lend_receive_bytes(node.receive);
    payload->sysex.home = node.receive;
    if (char* spare = take_spare(node.receive)) {
        b->data = spare;
        hand_back(node, n, b);
        return;
    }
    wait_for_bytes(node, n, b);
}

void free_headers(InputNode& node) {
    for (int i = 0; i < sysex_buffer_count; ++i) std::free(node.sysex_headers[i].data);
    if (node.receive != nullptr) close_receive_bytes(node.receive);
    node.receive = nullptr;
    node.waiting_count = 0;
    node.waiting_said = 0;
    delete[] node.sysex_headers;
    node.sysex_headers = nullptr;
}

void prepare_buffers(InputNode& node, int n) {
    node.sysex_generation.store(last_generation.fetch_add(1) + 1);
    if (const char* problem = midi_sysex_limit_problem())
        report_warning(midi_sink, "ZINDO_SYSEX_LIMIT=\"%s\" %s; the limit is %u bytes",
                       std::getenv("ZINDO_SYSEX_LIMIT"), problem, unsigned(midi_sysex_limit()));
    node.sysex_buffer_bytes = midi_sysex_limit();
    // The bytes are taken now, not touched: the pages a message fills are
    // the only ones it costs.
    node.sysex_headers = new (std::nothrow) MIDIHDR[sysex_buffer_count]();
    bool made = node.sysex_headers != nullptr;
    for (int i = 0; made && i < sysex_buffer_count; ++i) {
        MIDIHDR& h = node.sysex_headers[i];
        h.data = static_cast<char*>(std::malloc(node.sysex_buffer_bytes));
        h.buffer_length = node.sysex_buffer_bytes;
        made = h.data != nullptr;
    }
    // The spares: as many as there are buffers (fewer only when memory is short).
    if (made) {
        node.receive = make_receive_bytes(node.sysex_buffer_bytes, sysex_buffer_count);
        made = node.receive != nullptr;
    }
    if (!made) {
        if (node.sysex_headers != nullptr) free_headers(node);
        report_warning(midi_sink,
                       "on \"%s\" (node %d) unable to prepare sysex input buffer %d, will not try to "
                       "prepare or add any further sysex input buffers for this node",
                       node.name, n, 0);
        return;
    }
    for (int i = 0; i < sysex_buffer_count; ++i) {
        MIDIHDR* h = &node.sysex_headers[i];
        if (!prepare_header(node, h)) {
            report_warning(midi_sink,
                           "on \"%s\" (node %d) unable to prepare sysex input buffer %d, will not try "
                           "to prepare or add any further sysex input buffers for this node",
                           node.name, n, i);
            return;
        }
        if (!add_header(node, h)) {
            report_warning(midi_sink,
                           "on \"%s\" (node %d) unable to add sysex input buffer %d, will not try to "
                           "prepare or add any further sysex input buffers for this node",
                           node.name, n, i);
            return;
        }
    }
}

// With the big lock held, after a successful reset: the device holds no
// buffer, so the buffers can go; records of them still queued are dropped
// unread.
void free_buffers(InputNode& node, int n) {
    for (int i = 0; i < sysex_buffer_count; ++i) {
        MIDIHDR* h = &node.sysex_headers[i];
        if ((h->flags & MHDR_PREPARED) && !unprepare_header(node, h))
            report_warning(midi_sink, "on \"%s\" (node %d) unable to unprepare sysex input buffer",
                           node.name, n);
    }
    free_headers(node);
    node.sysex_generation.store(last_generation.fetch_add(1) + 1);
    node.orphans.clear();
}

}  // namespace

ReceiveBytes* make_receive_bytes(uint32_t bytes, int spares) {
    ReceiveBytes* home = new (std::nothrow) ReceiveBytes;
    if (home == nullptr) return nullptr;
    for (int i = 0; i < spares && i < ReceiveBytes::slots; ++i) {
        char* block = static_cast<char*>(std::malloc(bytes));
        if (block == nullptr) break;
        home->spare[i].store(block);
    }
    return home;
}

char* take_spare(ReceiveBytes* home) {
    for (std::atomic<char*>& slot : home->spare)
        if (slot.load(std::memory_order_relaxed) != nullptr)
            if (char* block = slot.exchange(nullptr)) return block;
    return nullptr;
}

void lend_receive_bytes(ReceiveBytes* home) { home->holders.fetch_add(1); }

void receive_bytes_back(ReceiveBytes* home, uint8_t* bytes) {
    char* block = reinterpret_cast<char*>(bytes);
    if (home->closed.load()) {
        std::free(block);
    } else {
        put_spare_or_free(home, block);
        if (home->wanted.load() > 0) {
            returns_waiting.store(1);
            wake_scheduler();
        }
    }
    drop_holder(home);
}

void close_receive_bytes(ReceiveBytes* home) {
    // A block that comes back after the sweep waits in its slot for the
    // last holder, who frees every slot.
    home->closed.store(true);
    free_spares(home);
    drop_holder(home);
}

int input_queue_count() { return queue.usage.current(); }
int input_queue_high_water() { return queue.usage.high.load(std::memory_order_relaxed); }
uint64_t input_queue_dropped() { return dropped.load(); }

void discard_queued_input() {
    while (queue.ring.front() != nullptr) queue.ring.take();
    queue.ring.publish();
}

void callback_barrier() {
    // Callbacks that enter from now on count in the other epoch and see the
    // tables already changed.
    uint32_t e = filter.epoch.fetch_add(1);
    while (filter.inside[e & 1].load() != 0) yield_thread();
}

void input_filter_barrier() { callback_barrier(); }

void device_callback(MidiHandle* handle, unsigned msg, uintptr_t instance, uintptr_t param1,
                     uintptr_t param2) {
    if (msg == MOM_DONE) {
        // Nothing waits for a long send: its header is taken back at the
        // node's next send, at its closing, or by the scheduler thread once
        // woken here, so that a forwarded message's receive buffer comes back
        // even when nothing more is sent.
        sends_finished.store(1);
        wake_scheduler();
        return;
    }
    Inside in;
    switch (msg) {
    case MIM_DATA: {
        if (!wanted(uint8_t(param1))) return;
        // A serial reader passes its node as the instance value.
        int node = handle == nullptr ? int(instance) : in.node_of(handle);
        push(InputRecord{uint32_t(param1), uint32_t(param2), node, nullptr, arrival_ns()});
        wake_scheduler();
        return;
    }
    case MIM_LONGDATA: {
        int n = handle == nullptr ? int(instance) : in.node_of(handle);
        InputNode* node = in.node_at(n);
        MIDIHDR* b = reinterpret_cast<MIDIHDR*>(param1);
        if (node == nullptr || b == nullptr) return;
        if (!push(InputRecord{0, node->sysex_generation.load(), n, b, arrival_ns()})) keep_orphan(*node, b);
        wake_scheduler();
        return;
    }
    case MIM_ERROR:
    case MIM_LONGERROR: {
        // Counted here and reported from the scheduler thread: this thread
        // may be one that must never wait for the console.
        int n = handle == nullptr ? int(instance) : in.node_of(handle);
        InputNode* node = in.node_at(n);
        if (node != nullptr && msg == MIM_ERROR && param1 >= 0x80 && param1 < 0xF7) {
            // The status of a message cut short.
            node->cut_status.store(uint32_t(param1));
            node->cut_messages.fetch_add(1);
        } else if (node != nullptr && msg == MIM_ERROR && (param1 & 0x100) != 0) {
            node->stray_bytes.fetch_add(1);  // data bytes, or F7, with nothing to go with them
        } else if (node != nullptr && msg == MIM_LONGERROR && param1 == midi_sysex_cut) {
            node->sysex_cut.fetch_add(1);
        } else if (node != nullptr && msg == MIM_LONGERROR && param1 == midi_sysex_no_room) {
            node->sysex_no_room.fetch_add(1);
        } else if (node != nullptr && msg == MIM_LONGERROR && param1 != 0) {
            node->too_long_length.store(uint32_t(param1));
            node->sysex_too_long.fetch_add(1);
        } else if (node != nullptr)
            (msg == MIM_ERROR ? node->input_errors : node->sysex_errors).fetch_add(1);
        else
            (msg == MIM_ERROR ? stray_input_errors : stray_sysex_errors).fetch_add(1);
        errors_waiting.store(1);
        wake_scheduler();
        return;
    }
    default:
        return;
    }
}

bool MIDIsvc::process_input() {
    int processed = 0;
    if (orphans_waiting.load(std::memory_order_relaxed) != 0 && orphans_waiting.exchange(0) != 0) return_orphans();
    if (sends_finished.load(std::memory_order_relaxed) != 0 && sends_finished.exchange(0) != 0)
        reclaim_finished_sends();
    if (returns_waiting.load(std::memory_order_relaxed) != 0 && returns_waiting.exchange(0) != 0)
        refill_all_waiting();
    if (errors_waiting.load(std::memory_order_relaxed) != 0 && errors_waiting.exchange(0) != 0)
        report_device_errors();
    // What arrives from now on waits for the next call.
    uint32_t mark = queue.ring.write_mark();
    while (queue.ring.before_mark(mark)) {
        const InputRecord& rec = *queue.ring.front();
        if (rec.buffer != nullptr) {
            deliver_sysex(rec);
        } else {
            const MessageHandlers* p = current_handlers.load();
            MessageHandler handler = p != nullptr ? p->slot_for(uint8_t(rec.word)) : nullptr;
            if (handler != nullptr) {
                Message m;
                m.time = time_add(input_start_time, int32_t(2 * rec.stamp));
                m.arrival_us = clock_us_at_ns(rec.stamp_ns);
                m.node = uint8_t(rec.node);
                m.status = uint8_t(rec.word);
                m.data1 = uint8_t(rec.word >> 8);
                m.data2 = uint8_t(rec.word >> 16);
                handler(&m);
            }
        }
        queue.ring.take();
        // The slots go back to the callback a batch at a time: one store,
        // and one cache line moved, for many records.
        if ((++processed & (input_release_batch - 1)) == 0) queue.ring.publish();
    }
    queue.ring.publish();
    if (processed >= 1 && settings->log_statistics != 0) input_queue_usage.add(processed);
    return !queue.ring.empty();
}

uint8_t MIDIsvc::open_input(bool with_sysex) {
    uint8_t n = chosen_input;
    if (n >= input_table->count) {
        // An empty table holds one record that is no node: nothing to open.
        report_warning(midi_sink, "invalid input node %u", unsigned(n));
        return n;
    }
    InputNode& node = input_table->items[n];
    if (node.open) return n;
    int start_time = 0;
    switch (node.kind) {
    case device_node: {
        HMIDIIN h = nullptr;
        if (midiInOpen(&h, node.device, device_callback, 0, CALLBACK_FUNCTION) != MMSYSERR_NOERROR) {
            report_warning(midi_sink, "couldn't open connection to \"%s\" (node %d)", node.name, n);
            return n;
        }
        node.handle = h;
        node.sysex_headers = nullptr;
        if (with_sysex) prepare_buffers(node, n);
        if (midiInStart(h) != MMSYSERR_NOERROR) {
            report_warning(midi_sink, "couldn't start connection to \"%s\" (node %d)", node.name, n);
            // Give the device back rather than keep it, unusable, until exit.
            CriticalSection::Guard guard(*midi_big_lock);
            if (midiInReset(h) == MMSYSERR_NOERROR) {
                if (node.sysex_headers != nullptr) free_buffers(node, n);
                if (midiInClose(h) == MMSYSERR_NOERROR) node.handle = nullptr;
            }
            return n;
        }
        // Stamps count timer milliseconds from the one in which the device
        // started; the same millisecond on the program's clock makes a
        // message's time the clock's reading at its arrival, never earlier.
        start_time = clock_at_timer(midi_in_start_ms(h));
        break;
    }
    case serial_node:
        // Buffers first: the reader takes system exclusive into them as soon
        // as it runs.
        if (with_sysex) prepare_buffers(node, n);
        {
            // A lost port is opened again here: no send may meet it half done.
            CriticalSection::Guard guard(*midi_big_lock);
            node.serial->open_input(0);
        }
        // Serial input is stamped in timer milliseconds since the reader
        // started: the same millisecond on the program's clock is its start.
        start_time = clock_at_timer(node.serial->reader_start_ms.load());
        break;
    default:
        unhandled_node_type();
    }
    // While a parser runs (a late device taking its input), the scheduler
    // thread reads these for the input open before.
    CriticalSection::Guard guard(*midi_big_lock);
    input_start_time = start_time;
    node.open = 1;
    return n;
}

void MIDIsvc::close_inputs() {
    // Under the big lock, so that process_input is not reading a buffer of a
    // block that is freed here.
    CriticalSection::Guard guard(*midi_big_lock);
    close_open_nodes(
        *input_table.get(),
        [](InputNode& node, int n) {
            if (midiInReset(node.handle) != MMSYSERR_NOERROR)
                report_warning(midi_sink, "on \"%s\" (node %d) midiInReset failed", node.name, n);
            else if (node.sysex_headers != nullptr)
                free_buffers(node, n);
            return midiInStop(node.handle) == MMSYSERR_NOERROR && midiInClose(node.handle) == MMSYSERR_NOERROR;
        },
        [](InputNode& node, int n) {
            // Returns once the reader has ended: the buffers are ours again.
            node.serial->close_input(0);
            if (node.sysex_headers != nullptr) free_buffers(node, n);
        });
    report_device_notices(midi_sink);
}
