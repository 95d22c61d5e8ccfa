// print_parser: the monitor and debugging aid for input nodes. It fills all
// eight handler slots, so nothing the input path delivers is lost, and prints
// one line per message: channel messages, the channel-mode controllers, every
// system message, and where a system-exclusive message comes from.
#include "parsers/print_parser.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/parser.h"
#include "core/zindo.h"

const char* const manufacturer_names[manufacturer_count] = {
    // One-byte identifiers 0x00 to 0x51.
    "",  // 0x00
    "Sequential",  // 0x01
    "IDP",  // 0x02
    "Octave-Plateau",  // 0x03
    "Moog",  // 0x04
    "Passport Designs",  // 0x05
    "Lexicon",  // 0x06
    "Kurzweil",  // 0x07
    "Fender",  // 0x08
    "",  // 0x09
    "AKG Acoustics",  // 0x0A
    "Voyce Music",  // 0x0B
    "Waveframe Corp",  // 0x0C
    "ADA Signal Processors",  // 0x0D
    "Garfield Electronics",  // 0x0E
    "Ensoniq",  // 0x0F
    "Oberheim",  // 0x10
    "Apple Computer",  // 0x11
    "Grey Matter Response",  // 0x12
    "Mimetics",  // 0x13
    "Palm Tree Instruments",  // 0x14
    "JL Cooper",  // 0x15
    "Lowrey",  // 0x16
    "Adams-Smith",  // 0x17
    "Emu Systems",  // 0x18
    "Harmony Systems",  // 0x19
    "ART",  // 0x1A
    "Baldwin",  // 0x1B
    "Eventide",  // 0x1C
    "Inventronics",  // 0x1D
    "Key Concepts",  // 0x1E
    "Clarity",  // 0x1F
    "Passac",  // 0x20
    "Siel",  // 0x21
    "Synthaxe",  // 0x22
    "Stepp",  // 0x23
    "Hohner",  // 0x24
    "Twister",  // 0x25
    "Solton",  // 0x26
    "Jellinghaus MS",  // 0x27
    "Southworth",  // 0x28
    "PPG",  // 0x29
    "JEN",  // 0x2A
    "SSL Limited",  // 0x2B
    "Audio Veritrieb-P, Struven",  // 0x2C
    "Neve",  // 0x2D
    "Soundtracs Ltd.",  // 0x2E
    "Elka",  // 0x2F
    "Dynacord",  // 0x30
    "Intercontinental Electronics",  // 0x31
    "Drawmer",  // 0x32
    "Clavia Digital Instruments",  // 0x33
    "Zyklus Limited",  // 0x34
    "General Electro Music",  // 0x35
    "Cheetah Marketing",  // 0x36
    "C. T. M.",  // 0x37
    "Simmons",  // 0x38
    "Soundcraft Electronics",  // 0x39
    "Steinberg Digital Audio",  // 0x3A
    "Wersi",  // 0x3B
    "",  // 0x3C
    "",  // 0x3D
    "",  // 0x3E
    "",  // 0x3F
    "Kawai",  // 0x40
    "Roland",  // 0x41
    "Korg",  // 0x42
    "Yamaha",  // 0x43
    "Casio",  // 0x44
    "Moridaira",  // 0x45
    "Kamiya Studio",  // 0x46
    "Akai",  // 0x47
    "Japan Victor",  // 0x48
    "Mesosha",  // 0x49
    "Hoshino Gakki",  // 0x4A
    "Fujitsu Electronics",  // 0x4B
    "Sony",  // 0x4C
    "Nisshin Onpa",  // 0x4D
    "TEAC Corp.",  // 0x4E
    "System Product",  // 0x4F
    "Matushita Electric",  // 0x50
    "Fostex",  // 0x51
    // Three-byte identifiers 0x00 0x00 0x00 to 0x00 0x00 0x21.
    "",  // 0x00 0x00 0x00
    "",  // 0x00 0x00 0x01
    "",  // 0x00 0x00 0x02
    "",  // 0x00 0x00 0x03
    "",  // 0x00 0x00 0x04
    "",  // 0x00 0x00 0x05
    "",  // 0x00 0x00 0x06
    "Digital Music Corp.",  // 0x00 0x00 0x07
    "IOTA Systems",  // 0x00 0x00 0x08
    "",  // 0x00 0x00 0x09
    "",  // 0x00 0x00 0x0A
    "IVL Technologies",  // 0x00 0x00 0x0B
    "Southern Music Systems",  // 0x00 0x00 0x0C
    "Lake Butler Sound Co.",  // 0x00 0x00 0x0D
    "",  // 0x00 0x00 0x0E
    "",  // 0x00 0x00 0x0F
    "DOD Electronics",  // 0x00 0x00 0x10
    "",  // 0x00 0x00 0x11
    "",  // 0x00 0x00 0x12
    "",  // 0x00 0x00 0x13
    "Fretworks",  // 0x00 0x00 0x14
    "KAT",  // 0x00 0x00 0x15
    "Opcode",  // 0x00 0x00 0x16
    "",  // 0x00 0x00 0x17
    "Spatial Sound",  // 0x00 0x00 0x18
    "KMX",  // 0x00 0x00 0x19
    "",  // 0x00 0x00 0x1A
    "",  // 0x00 0x00 0x1B
    "360 Systems",  // 0x00 0x00 0x1C
    "",  // 0x00 0x00 0x1D
    "",  // 0x00 0x00 0x1E
    "",  // 0x00 0x00 0x1F
    "Axxes",  // 0x00 0x00 0x20
    "Orban",  // 0x00 0x00 0x21
};

namespace {

Zindo* r = nullptr;
char manufacturer_text[64];

// ZINDO_PRINT as read when the parser started, and what it left out since.
// The handlers run on the scheduler thread with the big lock held; the
// constructor and the destructor change and read these with no handler running.
PrintFilter filter;
uint64_t left_out = 0;

// Shows m, or counts it as left out.
bool shown(const Message* m) {
    if (print_filter_shows(filter, m->status, m->data1)) return true;
    ++left_out;
    return false;
}

constexpr int three_byte_base = 0x52;  // first entry of the three-byte identifiers
constexpr int three_byte_count = 0x22;

void sanity_check_failure() { report_warning(&r->sink, "Sanity check failure"); }

int channel(const Message* m) { return m->status & 0x0F; }

void note_off(const Message* m) {
    if (!shown(m)) return;
    print(&r->window, "chan %X note %3d off vel %3d\n", channel(m), m->data1, m->data2);
}

// A note on with velocity 0 is printed as what it says, not as a note off.
void note_on(const Message* m) {
    if (!shown(m)) return;
    print(&r->window, "time: %8lX chan %X note %3d on vel %3d\n",
          static_cast<unsigned long>(static_cast<uint32_t>(m->time)), channel(m), m->data1, m->data2);
}

void key_pressure(const Message* m) {
    if (!shown(m)) return;
    print(&r->window, "chan %X note %3d press   %3d\n", channel(m), m->data1, m->data2);
}

void control_change(const Message* m) {
    if (!shown(m)) return;
    int c = m->data1;
    int v = m->data2;
    print(&r->window, "chan %X ", channel(m));
    switch (c) {
    case 1: print(&r->window, "MODULATION AT %d.", v); break;
    case 7: print(&r->window, " MASTER VOLUME AT %d.", v); break;
    case 122:
        if (v == 0)
            print(&r->window, "LOCAL CONTROL OFF.\n");
        else if (v == 127)
            print(&r->window, "LOCAL CONTROL ON.\n");
        else
            print(&r->window, "LOCAL CONTROL ERROR: NEITHER 0 NOR 127.\n");
        break;
    case 123:
        if (v == 0) print(&r->window, " ALL NOTES OFF.\n");
        break;
    case 124: print(&r->window, " omni off.\n"); break;
    case 125: print(&r->window, " omni on.\n"); break;
    case 126:
        if (v != 0)
            print(&r->window, " MONO MODE: ON (NUMBER OF CHANNELS SET TO %d).\n", v);
        else
            print(&r->window, " MONO MODE: ON (NUMBER OF CHANNELS EQUALS NUMBER OF VOICES).\n");
        break;
    case 127: print(&r->window, " POLY MODE: ON.\n"); break;
    default: print(&r->window, " control change %d", c); break;
    }
    print(&r->window, "\n");
}

void program_change(const Message* m) {
    if (!shown(m)) return;
    print(&r->window, "chan %X prog %3d\n", channel(m), m->data1);
}

void channel_pressure(const Message* m) {
    if (!shown(m)) return;
    print(&r->window, "chan %X press %3d\n", channel(m), m->data1);
}

void pitch_bend(const Message* m) {
    if (!shown(m)) return;
    print(&r->window, "chan %X bend %d\n", channel(m), (m->data1 | m->data2 << 7) - 8192);
}

void sysex_line(const Message* m) {
    if (!m->ext || m->ext->ed_type != ed_sysex) {
        sanity_check_failure();
        return;
    }
    const ByteBuffer& b = m->ext->sysex;
    int n = b.length;
    // One line, composed first, so that it takes one slot of the text ring.
    char line[text_win::slot_chars + 1];
    int at = std::snprintf(line, sizeof line, "sysex %s:", describe_sysex(n, b.data));
    for (int i = 0; i < n && i < 16 && at < int(sizeof line); ++i)
        at += std::snprintf(line + at, sizeof line - size_t(at), " %02X", b.data[i]);
    if (n > 16 && at < int(sizeof line)) at += std::snprintf(line + at, sizeof line - size_t(at), " ...");
    // The length, since the bytes shown stop at 16.
    if (at < int(sizeof line)) std::snprintf(line + at, sizeof line - size_t(at), " (%d bytes)", n);
    print(&r->window, "%s\n", line);
}

void system_message(const Message* m) {
    if (!shown(m)) return;
    switch (m->status & 0x0F) {
    case 0x0: print(&r->window, "ERROR (non-fatal, but bad): unrecognized system message\n"); break;
    case 0x1: print(&r->window, "MTC.\n"); break;
    case 0x2: print(&r->window, "SONG POSITION: %d.\n", m->data1 | m->data2 << 7); break;
    case 0x3: print(&r->window, "SONG SELECT: SONG #%d.\n", m->data1); break;
    case 0x4: sysex_line(m); break;
    case 0x5: print(&r->window, "SYSTEM COMMON UNDEFINED 2.\n"); break;
    case 0x6: print(&r->window, "TUNE REQUEST.\n"); break;
    case 0x7: print(&r->window, "END OF SYSTEM EXCLUSIVE.\n"); break;
    case 0x8: print(&r->window, "TIMING CLOCK.\n"); break;
    case 0x9: print(&r->window, "SYSTEM REALTIME UNDEFINED 0.\n"); break;
    case 0xA: print(&r->window, "START.\n"); break;
    case 0xB: print(&r->window, "CONTINUE.\n"); break;
    case 0xC: print(&r->window, "STOP.\n"); break;
    case 0xD: print(&r->window, "SYSTEM REALTIME UNDEFINED 1.\n"); break;
    case 0xE: print(&r->window, "ACTIVE SENSING.\n"); break;
    default: print(&r->window, "SYSTEM RESET.\n"); break;
    }
}

class print_parser : public Parser {
public:
    print_parser() {
        Parser::note_off = ::note_off;
        Parser::note_on = ::note_on;
        Parser::key_pressure = ::key_pressure;
        Parser::control_change = ::control_change;
        Parser::program_change = ::program_change;
        Parser::channel_pressure = ::channel_pressure;
        Parser::pitch_bend = ::pitch_bend;
        Parser::system = system_message;
        char bad[64];
        const char* words = std::getenv("ZINDO_PRINT");
        if (parse_print_filter(words, &filter, bad, sizeof bad) != 0)
            report_warning(&r->sink,
                           "ZINDO_PRINT: \"%s\" is not a word print_parser knows, so it shows everything (the "
                           "words: note pp cc pc at pb sysex common clock sense reset, -KIND to hide one, "
                           "ch LIST, key LIST, ctl LIST)",
                           bad);
        left_out = 0;
        r->midi.open_input(true);
    }
    ~print_parser() override {
        if (filter.on)
            report_info(&r->sink, "print_parser left out %llu message%s (ZINDO_PRINT)",
                        static_cast<unsigned long long>(left_out), left_out == 1 ? "" : "s");
    }
};

Parser* factory(Zindo* env) {
    r = env;
    return new (std::nothrow) print_parser;
}

ParserEntry entry(factory, "print_parser");

}  // namespace

namespace {

// A LIST of ZINDO_PRINT: numbers and ranges from low to high, with commas.
// Sets their bits in bits (two words of 64); false when it is not one.
bool parse_list(const std::string& list, int low, int high, uint64_t bits[2]) {
    bits[0] = bits[1] = 0;
    size_t at = 0;
    for (;;) {
        size_t end = list.find(',', at);
        std::string item = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
        size_t dash = item.find('-', 1);
        std::string a = item.substr(0, dash), b = dash == std::string::npos ? a : item.substr(dash + 1);
        auto number = [](const std::string& t, int* v) {
            if (t.empty() || t.size() > 3) return false;
            for (char c : t)
                if (!std::isdigit(static_cast<unsigned char>(c))) return false;
            *v = std::atoi(t.c_str());
            return true;
        };
        int from = 0, to = 0;
        if (!number(a, &from) || !number(b, &to) || from < low || to > high || from > to) return false;
        for (int v = from; v <= to; ++v) bits[(v - low) >> 6] |= uint64_t(1) << ((v - low) & 63);
        if (end == std::string::npos) return true;
        at = end + 1;
    }
}

}  // namespace

int parse_print_filter(const char* text, PrintFilter* f, char* bad, size_t bad_size) {
    static const char* const kind_names[print_kind_count] = {"note",  "pp",     "cc",    "pc",    "at",   "pb",
                                                             "sysex", "common", "clock", "sense", "reset"};
    *f = PrintFilter();
    if (bad_size > 0) bad[0] = '\0';
    if (text == nullptr) return 0;
    // The words, lower case; a list written with spaces after its commas
    // ("ch 1, 10") is one word.
    std::vector<std::string> words;
    for (const char* p = text; *p != '\0';) {
        while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
        if (*p == '\0') break;
        std::string w;
        while (*p != '\0' && !std::isspace(static_cast<unsigned char>(*p)))
            w += char(std::tolower(static_cast<unsigned char>(*p++)));
        if (!words.empty() && !words.back().empty() && (words.back().back() == ',' || w[0] == ','))
            words.back() += w;
        else
            words.push_back(w);
    }
    if (words.empty()) return 0;
    PrintFilter g;
    g.on = true;
    uint16_t named = 0, hidden = 0;
    bool narrowed[3] = {false, false, false};  // ch, key, ctl
    uint64_t lists[3][2] = {{0, 0}, {0, 0}, {0, 0}};
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        bool negated = w.size() > 1 && w[0] == '-';
        int kind = -1;
        for (int k = 0; k < print_kind_count; ++k)
            if (w.compare(negated ? 1 : 0, std::string::npos, kind_names[k]) == 0) kind = k;
        if (kind >= 0) {
            (negated ? hidden : named) |= uint16_t(1u << kind);
            continue;
        }
        int which = w == "ch" ? 0 : w == "key" ? 1 : w == "ctl" ? 2 : -1;
        uint64_t bits[2];
        bool ok = which >= 0 && i + 1 < words.size() &&
                  parse_list(words[i + 1], which == 0 ? 1 : 0, which == 0 ? 16 : 127, bits);
        if (!ok) {
            std::string said = which >= 0 && i + 1 < words.size() ? w + " " + words[i + 1] : w;
            if (bad_size > 0) std::snprintf(bad, bad_size, "%s", said.c_str());
            return 1;
        }
        narrowed[which] = true;
        lists[which][0] |= bits[0];
        lists[which][1] |= bits[1];
        ++i;
    }
    g.kinds = uint16_t((named != 0 ? named : 0x7FF) & ~hidden);
    if (narrowed[0]) g.channels = uint16_t(lists[0][0]);
    if (narrowed[1]) g.keys[0] = lists[1][0], g.keys[1] = lists[1][1];
    if (narrowed[2]) g.controllers[0] = lists[2][0], g.controllers[1] = lists[2][1];
    *f = g;
    return 0;
}

const char* describe_sysex(int n, const unsigned char* bytes) {
    if (n < 3) return "unknown";
    int id = bytes[1];
    const char* name;
    if (id == 0x00) {
        if (n < 6) return "unknown";
        // Only the last identifier byte tells the three-byte identifiers apart.
        name = bytes[3] < three_byte_count ? manufacturer_names[three_byte_base + bytes[3]] : "";
    } else if (id <= 0x7C) {
        name = id < three_byte_base ? manufacturer_names[id] : "";
    } else if (id == 0x7D) {
        return "non-commercial";
    } else if (id == 0x7E) {
        if (n < 6) return "unknown";
        switch (bytes[3]) {
        case 0x01: return "sample dump header";
        case 0x02: return "sample dump data packet";
        case 0x03: return "sample dump request";
        case 0x04: return "MIDI time code setup";
        case 0x05: return "sample dump extensions";
        case 0x06: return "inquiry message";
        case 0x7C: return "wait";
        case 0x7D: return "cancel";
        case 0x7E: return "NAK";
        case 0x7F: return "ACK";
        default: return "unknown";
        }
    } else if (id == 0x7F) {
        return "real time";
    } else {
        sanity_check_failure();
        return "unknown";
    }
    std::snprintf(manufacturer_text, sizeof manufacturer_text, "manufacturer %s",
                  *name != '\0' ? name : "unknown");
    return manufacturer_text;
}
