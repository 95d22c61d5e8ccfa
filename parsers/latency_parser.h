// LatencyParser: round trips to the microsecond. Ten times a second a note
// message goes out of the chosen output node; the first note message of the
// same kind and key that comes back on the chosen input is its answer. Each
// round trip runs from the probe's leave time (MIDIsvc::leave_us: on JACK the
// frame it is written at) to the answer's arrival (Message::arrival_us).
// Removing the parser prints the distribution's summary; the run's log entry
// gets the summary and the distribution, and every probe goes to a CSV file
// beside the log, latency-YYYYMMDD-HHMMSS.csv (written on the main thread once
// the run is over, from memory reserved when it started).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "midi/message.h"

class Zindo;

namespace latency_module {

// The round trips of one run, in microseconds, and the probes lost.
struct Summary {
    size_t answered = 0;
    size_t lost = 0;
    double min_ms = 0, median_ms = 0, mean_ms = 0, p99_ms = 0, p999_ms = 0, max_ms = 0;
    // The mean absolute deviation from the mean, as jack_midi_latency_test
    // gives its jitter.
    double jitter_ms = 0;
};
Summary summarize(std::vector<int32_t> round_trips_us, size_t lost);
// "round trips: A answered, L lost; min X ms, ..., jitter J ms" (no line end).
void summary_line(const Summary& s, char* text, size_t size);

// One probe of the run as the CSV file has it: its number, when it left and
// when its answer arrived, in µs on the program's clock (answered_us -1: lost).
struct Trip {
    int32_t probe;
    int64_t sent_us;
    int64_t answered_us;
};
// The CSV text: a header "probe,sent_us,answered_us,round_trip_ms", then one
// line per probe; a lost probe's answer and round trip are empty.
std::string csv_text(const std::vector<Trip>& trips);

// The state of the probe, visible so that tests can drive it directly. The
// scheduler thread (the probe task, the handlers) changes it under the big
// lock; the main thread reads it under the same lock.
extern Zindo* r;
// Demimilliseconds between probes: 200, ten a second (tests that call probe
// themselves set it far longer before the parser starts).
extern int probe_interval;
int probe(void* arg);
void answer(const Message* m);

}  // namespace latency_module
