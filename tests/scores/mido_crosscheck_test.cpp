// The reader against mido, on files no one here wrote: abc2midi turns the
// tunes Debian ships with it into MIDI files, the reader dumps their events
// track by track, and scripts/crosscheck_mido.py checks every dump against
// mido's reading of the same file. Skipped when abc2midi or mido is missing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "scores/midi_file.h"
#include "tests/scores/score_env.h"

namespace {

namespace fs = std::filesystem;
using score_test::Reports;
using score_test::TempDir;

const char* const examples = "/usr/share/doc/abcmidi/examples";

std::string hex(const uint8_t* data, int n) {
    std::string s;
    // Room for a space, two digits and the terminator. The space goes before every byte but the
    // first, so 0x90 0x3C comes out as "90 3C".
    char b[4];
    for (int i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", data[i]);
        s += b;
    }
    return s;
}

std::string meta_line(const MetaEvent& m) {
    char b[96];
    switch (m.type) {
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x07: {
        // Text is written as hex bytes, so a line break inside it cannot split the dump line. A
        // null text leaves nothing after the prefix, and the bytes are joined outside b, so its 96
        // characters do not limit them.
        std::string text = m.text.is_null() ? "" : hex(reinterpret_cast<const uint8_t*>(m.text->text), m.text->length);
        std::snprintf(b, sizeof b, "meta %02X text ", m.type);
        return b + text;
    }
    case 0x51: std::snprintf(b, sizeof b, "meta 51 tempo %d", m.tempo); break;
    case 0x58:
        std::snprintf(b, sizeof b, "meta 58 time %d %d %d %d", m.time_sig_numerator, m.time_sig_denominator,
                      m.clocks_per_click, m.thirty_seconds_per_quarter);
        break;
    case 0x59: std::snprintf(b, sizeof b, "meta 59 key %d %d %d", m.key_sharps, m.key_accidentals, m.key_mode); break;
    case 0x00: std::snprintf(b, sizeof b, "meta 00 sequence %d", m.sequence_number); break;
    case 0x20: std::snprintf(b, sizeof b, "meta 20 channel %d", m.channel_prefix); break;
    case 0x7F: return "meta 7F data " + hex(m.sequencer_data.data, m.sequencer_data.length);
    case 0x54:
        std::snprintf(b, sizeof b, "meta 54 smpte %d %d %d %d %d %d", m.smpte_rate, m.smpte_hours, m.smpte_minutes,
                      m.smpte_seconds, m.smpte_frames, m.smpte_subframes);
        break;
    // For types not handled above only the type is written, so their data is not in the dump.
    default: std::snprintf(b, sizeof b, "meta %02X", m.type); break;
    }
    return b;
}

// The events of every track, one line each, as the script expects them.
void dump(const MidiFile& f, const std::string& path) {
    std::ofstream out(path);
    out << "division " << f.division << "\n";
    for (int t = 0; t < f.track_count; ++t) {
        out << "track " << t << "\n";
        const EventList* events = f.events(t);
        // A track may have no event list; it still gets its track line, which keeps the numbering
        // whole.
        for (int i = 0; events != nullptr && i < events->count; ++i) {
            const Message& m = events->items[i];
            out << m.time << " ";
            // Sysex and meta events share the status 0xF4 and ed_type tells them apart, so this
            // test has to come before the plain 0xF4 one.
            if (m.status == 0xF4 && m.ext->ed_type == ed_sysex) {
                out << "sysex " << hex(m.ext->sysex.data, m.ext->sysex.length) << "\n";
            } else if (m.status == 0xF4) {
                out << meta_line(m.ext->meta) << "\n";
            } else {
                // m.length() sets how many of the three bytes are written, so an unused data byte
                // does not show up as a difference.
                uint8_t bytes[3] = {m.status, m.data1, m.data2};
                out << "short " << hex(bytes, m.length()) << "\n";
            }
        }
    }
}

TEST(MidoCrossCheckTest, ReaderAgreesWithMidoOnAbc2midiFiles) {
    if (!fs::exists("/usr/bin/abc2midi") || !fs::is_directory(examples)) GTEST_SKIP() << "abc2midi is not installed";
    if (std::system("/usr/bin/python3 -c 'import mido' > /dev/null 2>&1") != 0) GTEST_SKIP() << "python3-mido is not installed";
    TempDir dir;
    for (const fs::directory_entry& e : fs::directory_iterator(examples)) {
        if (e.path().extension() != ".abc") continue;
        // The bare file name puts the copy in the current directory, which is where the loop below
        // looks for the MIDI files.
        fs::copy_file(e.path(), e.path().filename());
        std::string command = "/usr/bin/abc2midi '" + e.path().filename().string() + "' -silent > /dev/null 2>&1";
        // Only a shell that could not be started fails here. The exit status of abc2midi is not
        // checked; the minimum of 10 files below catches a run that converts too little.
        EXPECT_EQ(std::system(command.c_str()) == -1, false);
    }
    int files = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(fs::current_path())) {
        if (e.path().extension() != ".mid") continue;
        Reports reports;
        MidiFile f(e.path().c_str(), reports.sink());
        EXPECT_EQ(reports.text(), "") << e.path();
        std::string dump_path = e.path().string();
        // Drops the four characters of .mid, which the extension test guarantees: tune.mid is
        // dumped to tune.dump beside it.
        dump(f, dump_path.substr(0, dump_path.size() - 4) + ".dump");
        ++files;
    }
    EXPECT_GE(files, 10);
    std::string command =
        std::string("/usr/bin/python3 ") + ZINDO_SOURCE_DIR + "/scripts/crosscheck_mido.py . > crosscheck.txt 2>&1";
    int status = std::system(command.c_str());
    std::ifstream result("crosscheck.txt");
    std::string out((std::istreambuf_iterator<char>(result)), std::istreambuf_iterator<char>());
    EXPECT_EQ(status, 0) << out;
    // Ties the script's count to this loop's: after 12 files read here, its output must contain
    // "12 files agree".
    EXPECT_NE(out.find(std::to_string(files) + " files agree"), std::string::npos) << out;
}

}  // namespace
