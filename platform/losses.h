// The one count of what the program lost: every place that drops a message, a
// byte or a character of console text counts it here, by kind, and the run's
// "Lost in this run" Warning and its log line read these counts (a run's
// losses are the difference between its end and its start).
//
// Counting takes no lock and allocates nothing, so that any thread may count,
// the JACK process callback and the readers included.
#pragma once

#include <cstddef>
#include <cstdint>

enum class LossKind : uint8_t {
    input_queue,  // input messages dropped on a full input queue
    device_input,  // input the MIDI devices lost (a backend's queue overflowed)
    malformed_input,  // input messages cut short by a status byte, stray data
    sysex_too_long,  // system exclusive longer than ZINDO_SYSEX_LIMIT
    sysex_no_room,  // system exclusive with no receive buffer to take it
    device_output,  // sends that found a backend's queue full
    synth,  // messages the synthesizer's audio side could not take
    console_text,  // characters of console output dropped
    output_not_taken,  // output messages a stalled line did not take while it closed
    jack_periods,  // JACK periods our client missed (xruns): their input may be lost
    count
};

// Adds n to the count of kind. Any thread.
void count_loss(LossKind kind, uint64_t n = 1);

// The counts since the program started, one per kind.
struct LossCounts {
    uint64_t n[size_t(LossKind::count)] = {};
    LossCounts since(const LossCounts& start) const;
    bool any() const;
};
LossCounts loss_counts();

// "3 input messages dropped on a full input queue, 12 characters of console
// output dropped": the counts in words, "" when all are 0.
void describe_losses(const LossCounts& counts, char* text, size_t size);
