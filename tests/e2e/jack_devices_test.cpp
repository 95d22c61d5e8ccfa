// The JACK backend under the MIDI device layer, in this process: how other
// clients' ports and Zindo's own are listed and named, and that messages reach
// a peer and come from it as the layer promises (complete messages under
// running status, system exclusive cut into the receive buffers). Also that a
// machine without a server hears nothing from the backend, and that ZINDO_MIDI
// keeps JACK out entirely.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "e2e/jack_e2e.h"
#include "devices/midi_device.h"
#include "tests/support/byte_cases.h"

namespace {

using namespace jack_e2e;

struct Delivery {
    unsigned msg;
    uintptr_t param1;
    std::vector<uint8_t> bytes;   // MIM_LONGDATA: the buffer's recorded bytes
};

std::mutex deliveries_lock;
std::vector<Delivery> deliveries;

void record(MidiHandle*, unsigned msg, uintptr_t, uintptr_t param1, uintptr_t) {
    Delivery d{msg, param1, {}};
    if (msg == MIM_LONGDATA) {
        const MIDIHDR* h = reinterpret_cast<const MIDIHDR*>(param1);
        d.bytes.assign(h->data, h->data + h->bytes_recorded);
    }
    std::lock_guard<std::mutex> g(deliveries_lock);
    deliveries.push_back(d);
}

std::vector<Delivery> taken() {
    std::lock_guard<std::mutex> g(deliveries_lock);
    return deliveries;
}

std::vector<std::string> input_names() {
    std::vector<std::string> names;
    for (unsigned i = 0; i < midiInGetNumDevs(); ++i) {
        MIDIINCAPS caps;
        EXPECT_EQ(midiInGetDevCapsA(i, &caps, sizeof caps), MMSYSERR_NOERROR);
        names.push_back(caps.product_name);
    }
    return names;
}

std::vector<std::string> output_names() {
    std::vector<std::string> names;
    for (unsigned i = 0; i < midiOutGetNumDevs(); ++i) {
        MIDIOUTCAPS caps;
        EXPECT_EQ(midiOutGetDevCapsA(i, &caps, sizeof caps), MMSYSERR_NOERROR);
        names.push_back(caps.product_name);
    }
    return names;
}

unsigned index_of(const std::vector<std::string>& names, const std::string& name) {
    return unsigned(std::find(names.begin(), names.end(), name) - names.begin());
}

std::string jack_ports() {
    fs::path file = fs::temp_directory_path() / "zindo_jack_ports.txt";
    std::system(("jack_lsp > " + quoted(file.string()) + " 2>&1").c_str());
    return read_text(file);
}

class JackDevices : public JackTest {
protected:
    void SetUp() override {
        JackTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // A name of its own, so that the program the other tests start is
        // "Zindo Pelkwin" even when all tests run in this one process.
        setenv("ZINDO_MIDI", "jack", 1);
        setenv("ZINDO_CLIENT_NAME", "Zindo Test", 1);
        std::lock_guard<std::mutex> g(deliveries_lock);
        deliveries.clear();
    }
};

TEST_F(JackDevices, OtherClientsPortsFirstThenOurOwnOnceNamedAsJackNamesThem) {
    const std::string long_name = "zp_a_client_name_longer_than_a_device_name";
    Peer a(dir_, "zp_names", "-t 3000");
    Peer b(dir_, long_name, "-t 3000");
    ASSERT_TRUE(a.wait_ready() && b.wait_ready()) << a.messages() << b.messages();
    midi_devices_refresh();
    midi_devices_refresh();   // a second refresh lists the same, and adds no second client

    std::vector<std::string> in = input_names(), out = output_names();
    ASSERT_FALSE(in.empty());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(in.back(), "Zindo Test:in");
    EXPECT_EQ(out.back(), "Zindo Test:out");
    EXPECT_LT(index_of(in, "zp_names:out"), in.size() - 1);
    EXPECT_LT(index_of(out, "zp_names:in"), out.size() - 1);
    EXPECT_LT(index_of(in, long_name.substr(0, 31)), in.size()) << "cut to 31 characters";
    for (const auto* names : {&in, &out})
        for (size_t i = 0; i + 1 < names->size(); ++i)
            EXPECT_EQ((*names)[i].find("Zindo Test"), std::string::npos) << (*names)[i];
    std::string ports = jack_ports();
    EXPECT_NE(ports.find("Zindo Test:in\n"), std::string::npos) << ports;
    EXPECT_EQ(ports.find("Zindo Test-"), std::string::npos) << ports;
}

TEST_F(JackDevices, MessagesGoToAPeerAndComeFromIt) {
    // The peer plays once Zindo has connected to it.
    Peer peer(dir_, "zp_dev", "-w -t 2500 @400 90 3C 40 +20 sysex:300 +20 FE");
    ASSERT_TRUE(peer.wait_ready()) << peer.messages();
    midi_devices_refresh();
    std::vector<std::string> in = input_names(), out = output_names();
    unsigned from = index_of(in, "zp_dev:out"), to = index_of(out, "zp_dev:in");
    ASSERT_LT(from, in.size());
    ASSERT_LT(to, out.size());

    HMIDIIN input = nullptr;
    ASSERT_EQ(midiInOpen(&input, from, record, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    std::vector<char> block(4 * 128);
    MIDIHDR headers[4] = {};
    for (int i = 0; i < 4; ++i) {
        headers[i].data = block.data() + 128 * i;
        headers[i].buffer_length = 128;
        ASSERT_EQ(midiInPrepareHeader(input, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(midiInAddBuffer(input, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(midiInStart(input), MMSYSERR_NOERROR);
    EXPECT_NE(jack_ports().find("Zindo Test:in 1\n"), std::string::npos);

    HMIDIOUT output = nullptr;
    ASSERT_EQ(midiOutOpen(&output, to, record, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    ASSERT_TRUE(peer.wait_connected()) << peer.messages();
    // PipeWire tells of a connection before its link carries data (on a
    // loaded machine, what was sent in the first periods after it went
    // nowhere); jackd's carries data from the cycle it is told of.
    if (over_pipewire()) sleep_ms(500);
    EXPECT_EQ(midiOutShortMsg(output, 0x403C90), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutShortMsg(output, 0x003E), MMSYSERR_NOERROR);   // running status: 3E 00
    EXPECT_EQ(midiOutShortMsg(output, 0xF8), MMSYSERR_NOERROR);
    std::vector<uint8_t> sysex(600);
    for (size_t i = 0; i < sysex.size(); ++i) sysex[i] = uint8_t(i & 0x7F);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    MIDIHDR long_header{};
    long_header.data = reinterpret_cast<char*>(sysex.data());
    long_header.buffer_length = uint32_t(sysex.size());
    ASSERT_EQ(midiOutPrepareHeader(output, &long_header, sizeof long_header), MMSYSERR_NOERROR);
    ASSERT_EQ(midiOutLongMsg(output, &long_header, sizeof long_header), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutShortMsg(output, 0x7F3DB0), MMSYSERR_NOERROR);

    EXPECT_EQ(peer.wait(), 0) << peer.messages();
    EXPECT_EQ(midiOutUnprepareHeader(output, &long_header, sizeof long_header), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInReset(input), MMSYSERR_NOERROR);
    for (MIDIHDR& h : headers) EXPECT_EQ(midiInUnprepareHeader(input, &h, sizeof h), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInStop(input), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInClose(input), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutClose(output), MMSYSERR_NOERROR);
    EXPECT_EQ(jack_ports().find("Zindo Test:in 1\n"), std::string::npos) << "closing removes the port";

    // What the peer heard: whole messages, in the order sent.
    std::vector<std::vector<int>> heard;
    for (const PeerEvent& e : peer.events()) heard.push_back(e.bytes);
    for (std::vector<int>& b : heard) b = as_sent(b);
    std::vector<std::vector<int>> expected = {{0x90, 0x3C, 0x40}, {0x90, 0x3E, 0x00}, {0xF8},
                                              std::vector<int>(sysex.begin(), sysex.end()), {0xB0, 0x3D, 0x7F}};
    EXPECT_EQ(heard, expected);

    // What came in: the note on, then the system exclusive in three buffers
    // (128, 128, 44 bytes) in fill order, the active sensing, and at the reset
    // the one buffer still held, empty. Open, done and close notices around.
    std::vector<Delivery> got = taken();
    std::vector<Delivery> data;
    int done = 0;
    for (const Delivery& d : got) {
        if (d.msg == MOM_DONE) ++done;
        if (d.msg == MIM_DATA || d.msg == MIM_LONGDATA) data.push_back(d);
    }
    EXPECT_EQ(done, 1);
    ASSERT_EQ(data.size(), 6u);
    EXPECT_EQ(data[0].msg, unsigned(MIM_DATA));
    EXPECT_EQ(data[0].param1, uintptr_t(0x403C90));
    std::vector<uint8_t> joined;
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(data[size_t(i)].msg, unsigned(MIM_LONGDATA));
        EXPECT_EQ(data[size_t(i)].param1, uintptr_t(&headers[i - 1]));
        joined.insert(joined.end(), data[size_t(i)].bytes.begin(), data[size_t(i)].bytes.end());
    }
    EXPECT_EQ(data[3].bytes.size(), 44u);
    ASSERT_EQ(joined.size(), 300u);
    EXPECT_EQ(joined.front(), 0xF0);
    EXPECT_EQ(joined[1], 0x7D);
    EXPECT_EQ(joined.back(), 0xF7);
    EXPECT_EQ(data[4].msg, unsigned(MIM_DATA));
    EXPECT_EQ(data[4].param1, uintptr_t(0xFE));
    EXPECT_EQ(data[5].msg, unsigned(MIM_LONGDATA));
    EXPECT_EQ(data[5].bytes.size(), 0u);
}

byte_cases::Heard heard;

void hear_bytes(MidiHandle* h, unsigned msg, uintptr_t, uintptr_t p1, uintptr_t) {
    if (msg == MIM_DATA) heard.word(uint32_t(p1));
    if (msg != MIM_LONGDATA) return;
    MIDIHDR* b = reinterpret_cast<MIDIHDR*>(p1);
    heard.buffer(reinterpret_cast<const uint8_t*>(b->data), b->bytes_recorded);
    // Given back at once, from JACK's thread: the layer's buffers take no lock
    // a delivery waits on.
    if (b->bytes_recorded != 0) midiInAddBuffer(h, b, sizeof *b);
}

// Opens the peer's output as an input with n buffers of size bytes, lets the
// peer play, and closes it once the peer is done.
void hear_peer(const fs::path& dir, const std::string& name, const std::string& script, int n, uint32_t size) {
    heard.clear();
    Peer peer(dir, name, "-w -t 3000 " + script);
    ASSERT_TRUE(peer.wait_ready()) << peer.messages();
    midi_devices_refresh();
    std::vector<std::string> in = input_names();
    unsigned from = index_of(in, name + ":out");
    ASSERT_LT(from, in.size());
    HMIDIIN input = nullptr;
    ASSERT_EQ(midiInOpen(&input, from, hear_bytes, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    std::vector<std::vector<char>> data(static_cast<size_t>(n), std::vector<char>(size));
    std::vector<MIDIHDR> headers(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        headers[size_t(i)] = MIDIHDR{};
        headers[size_t(i)].data = data[size_t(i)].data();
        headers[size_t(i)].buffer_length = size;
        ASSERT_EQ(midiInPrepareHeader(input, &headers[size_t(i)], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(midiInAddBuffer(input, &headers[size_t(i)], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(midiInStart(input), MMSYSERR_NOERROR);
    EXPECT_EQ(peer.wait(), 0) << peer.messages();
    EXPECT_EQ(midiInReset(input), MMSYSERR_NOERROR);
    for (MIDIHDR& h : headers) EXPECT_EQ(midiInUnprepareHeader(input, &h, sizeof h), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInClose(input), MMSYSERR_NOERROR);
}

TEST_F(JackDevices, TheByteCasesGiveTheirMessagesThroughJack) {
    hear_peer(dir_, "zp_bytes", "@300 " + byte_cases::peer_script(), 4, 64);
    EXPECT_EQ(heard.taken(), byte_cases::expected());
}

TEST_F(JackDevices, SysexInOneEventOrInPiecesOverManyPeriodsArrivesWholeAndByteExact) {
    // 1 KB in one event; 64 KiB and 1 MiB in events of 256 bytes, spread
    // over periods as senders do; a clock between two of the pieces.
    std::string script = "@300 sysex:1024 +20 sysex:65536/256+0.05 +20 sysex:1048576/256+0.05 +20 F8";
    hear_peer(dir_, "zp_big", script, 4, midi_sysex_limit());
    std::vector<std::string> got = heard.taken();
    std::vector<std::string> want = {"sysex of 1024", "sysex of 65536", "sysex of 1048576", "F8"};
    EXPECT_EQ(got, want);
    std::lock_guard<std::mutex> hold(heard.lock);
    ASSERT_EQ(heard.sysexes.size(), 3u);
    EXPECT_TRUE(heard.sysexes[0] == byte_cases::peer_sysex(1024));
    EXPECT_TRUE(heard.sysexes[1] == byte_cases::peer_sysex(65536));
    EXPECT_TRUE(heard.sysexes[2] == byte_cases::peer_sysex(1u << 20));
}

TEST_F(JackDevices, ZindoMidiWithoutJackLeavesTheServerAlone) {
    std::string before = jack_ports();
    Program zindo(dir_, "", "ZINDO_MIDI=virtual");
    ASSERT_TRUE(zindo.wait_for("\t 0. exit\n", 30)) << zindo.output();
    EXPECT_EQ(jack_ports(), before);
    zindo.type("0\n");
    EXPECT_EQ(zindo.finish(), 0);
}

// Needs no server: it makes sure there is none to be found.
TEST(JackAbsent, ABareMachineSeesNothingButTheProgramsOwnLines) {
    fs::path dir = fs::temp_directory_path() / ("zindo_jack_absent_" + std::to_string(Clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
    std::string env = "JACK_DEFAULT_SERVER=zindo_absent_server";
    {
        Program zindo(dir, "", env + " ZINDO_MIDI=jack,alsa");
        // A run, for an entry in the log: libjack's words about the server it
        // did not find are there, and nowhere on the console.
        ASSERT_TRUE(zindo.start_parser("print_parser"));
        EXPECT_EQ(zindo.stop_parser_and_exit(), 0);
        std::string log = read_text(dir / "Zindo.log");
        EXPECT_NE(log.find("\nJACK said: "), std::string::npos) << log;
        EXPECT_EQ(zindo.output().find("JACK said"), std::string::npos) << zindo.output();
        EXPECT_EQ(zindo.output().find("Cannot connect"), std::string::npos) << zindo.output();
        std::istringstream lines(zindo.output());
        for (std::string line; std::getline(lines, line);)
            EXPECT_TRUE(line.empty() || line.rfind("Info: ", 0) == 0 || line.rfind("Warning: ", 0) == 0 ||
                        line.rfind("Please select a parser", 0) == 0 ||
                        line == "To choose a new parser, press return." || line[0] == '\t')
                << line;
        EXPECT_NE(zindo.output().find("Warning: No input nodes exist\n"), std::string::npos) << zindo.output();
    }
    // Looking for the server started none.
    EXPECT_NE(std::system(("JACK_NO_START_SERVER=1 " + env + " jack_lsp > /dev/null 2>&1").c_str()), 0);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace
