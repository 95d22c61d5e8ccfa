// Fuzz target: any bytes as a Standard MIDI File. The reader must keep inside
// the bytes it was given whatever the file declares, and the note-pair score
// built from what it read must stay within its arrays and its integer ranges.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/zindo.h"
#include "midi/byte_buffer.h"
#include "scores/midi_file.h"
#include "scores/note_pair_score.h"

// The reports are formatted, so that their arguments are checked too, and
// dropped.
static void format(const char* f, va_list args) {
    char text[2048];
    std::vsnprintf(text, sizeof text, f, args);
}

void report_warning(text_win**, const char* f, ...) {
    va_list args;
    va_start(args, f);
    format(f, args);
    va_end(args);
}

void report_error(text_win**, const char* f, ...) {
    va_list args;
    va_start(args, f);
    format(f, args);
    va_end(args);
}

// A file's messages never borrow an input's receive buffer, so nothing is
// ever given back to one here.
void receive_bytes_back(ReceiveBytes*, uint8_t*) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    file_running_status = 0;
    SharedRef<MidiFile> file(new MidiFile(data, int64_t(size), nullptr));
    try {
        ScoreSource source(file, nullptr);
        source.route_unassigned(0);
        NotePairScore score(source);
    } catch (const Zindo_Pelkwin::exception&) {
        // Out of memory while building: the system's answer, not a fault.
    }
    return 0;
}
