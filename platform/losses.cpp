// The loss counters: one relaxed atomic per kind.
#include "platform/losses.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>

namespace {

std::atomic<uint64_t> counters[size_t(LossKind::count)];

// Indexed by LossKind, so the order must match the enum. A kind added without its words would
// leave a null pointer here for describe_losses to print.
const char* const words[size_t(LossKind::count)] = {
    "input messages dropped on a full input queue",
    "input messages lost by the MIDI devices",
    "malformed input messages dropped",
    "system exclusive messages longer than the limit dropped",
    "system exclusive messages dropped for want of a receive buffer",
    "output messages dropped on a full device queue",
    "messages the synthesizer could not take",
    "characters of console output dropped",
    "output messages a stalled line did not take",
    "JACK periods missed: what arrived in them may be lost",
};

}  // namespace

void count_loss(LossKind kind, uint64_t n) {
    // Relaxed is enough because no other data is published through a counter. The test keeps count
    // itself from indexing past the array.
    if (kind < LossKind::count) counters[size_t(kind)].fetch_add(n, std::memory_order_relaxed);
}

LossCounts loss_counts() {
    LossCounts c;
    // Each counter is read on its own, so losses counted meanwhile may show in one kind and not
    // yet in another.
    for (size_t i = 0; i < size_t(LossKind::count); ++i) c.n[i] = counters[i].load(std::memory_order_relaxed);
    return c;
}

LossCounts LossCounts::since(const LossCounts& start) const {
    LossCounts d;
    // start must be the earlier reading: the values are unsigned, and a later one would wrap
    // around.
    for (size_t i = 0; i < size_t(LossKind::count); ++i) d.n[i] = n[i] - start.n[i];
    return d;
}

bool LossCounts::any() const {
    for (uint64_t v : n)
        if (v != 0) return true;
    return false;
}

void describe_losses(const LossCounts& counts, char* text, size_t size) {
    if (size == 0) return;
    size_t used = 0;
    text[0] = '\0';
    for (size_t i = 0; i < size_t(LossKind::count); ++i) {
        if (counts.n[i] == 0 || used >= size) continue;
        int k = std::snprintf(text + used, size - used, "%s%" PRIu64 " %s", used == 0 ? "" : ", ", counts.n[i],
                              words[i]);
        // snprintf returns the length it wanted, not what fitted. With size 20, a first entry of
        // 46 characters leaves 19 in text and used at 46, so the remaining kinds are skipped and
        // size - used never wraps.
        if (k > 0) used += size_t(k);
    }
}
