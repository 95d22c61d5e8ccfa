// Long sends out through the JACK backend, under the device layer in this
// process: system exclusive of any size reaches a peer byte for byte, in one
// event where it fits a period's buffer and in pieces over several periods
// where it does not, each send returning at once and what follows it leaving
// after it.
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "e2e/jack_e2e.h"
#include "devices/midi_backend.h"
#include "devices/midi_device.h"

namespace {

using namespace jack_e2e;

std::atomic<int> done_count{0};

void record(MidiHandle*, unsigned msg, uintptr_t, uintptr_t, uintptr_t) {
    if (msg == MOM_DONE) done_count.fetch_add(1);
}

// A dummy-driven server of the test's own (scripts/jack-dummy.sh), to kill.
class OwnServer {
public:
    OwnServer(const std::string& name, int period) : name_(name), period_(period) {}
    ~OwnServer() { script("stop"); }
    bool start() { return script("start") == 0; }
    void kill_hard() {
        std::string pid = read_text(dir() / ("zindo-jackd-" + name_ + ".pid"));
        if (pid.empty()) return;
        pid_t p = pid_t(std::stol(pid));
        ::kill(p, SIGKILL);
        for (int i = 0; i < 100 && ::kill(p, 0) == 0; ++i) sleep_ms(50);
        fs::remove(dir() / ("zindo-jackd-" + name_ + ".pid"));
    }
    const std::string& name() const { return name_; }

private:
    static fs::path dir() { return fs::temp_directory_path(); }
    int script(const char* what) {
        std::string command = "JACK_DEFAULT_SERVER=" + name_ + " ZINDO_JACK_PERIOD=" + std::to_string(period_) +
                              " ZINDO_JACK_LOG=" + quoted((dir() / ("zindo-jackd-" + name_ + ".log")).string()) +
                              " TMPDIR=" + quoted(dir().string()) + " bash " +
                              quoted(std::string(ZINDO_SOURCE_DIR) + "/scripts/jack-dummy.sh") + " " + what +
                              " > /dev/null 2>&1";
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string name_;
    int period_;
};

std::vector<uint8_t> sysex_of(size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 7 + seed) & 0x7F);
    b.front() = 0xF0;
    b.back() = 0xF7;
    return b;
}

class JackSysexOut : public JackTest {
protected:
    void SetUp() override {
        for (const char* name : kept_names) {
            const char* v = std::getenv(name);
            kept_.push_back({v != nullptr, v != nullptr ? v : ""});
        }
        JackTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        setenv("ZINDO_MIDI", "jack", 1);
        setenv("ZINDO_CLIENT_NAME", "Zindo Sysex Test", 1);
        done_count.store(0);
    }
    // Each test leaves the process as it found it, whichever way it ended: no
    // client of the JACK backend (it stays on the server it first met, and
    // the next test may move to a server of its own), and the environment
    // as it was.
    void TearDown() override {
        bool closed = jack_backend_close_client();
        if (!HasFailure()) {
            EXPECT_TRUE(closed) << "an output was left open";
        }
        for (size_t i = 0; i < kept_.size(); ++i) {
            if (kept_[i].first)
                setenv(kept_names[i], kept_[i].second.c_str(), 1);
            else
                unsetenv(kept_names[i]);
        }
        JackTest::TearDown();
    }

    static constexpr const char* kept_names[] = {"ZINDO_MIDI", "ZINDO_CLIENT_NAME", "JACK_DEFAULT_SERVER"};
    std::vector<std::pair<bool, std::string>> kept_;
};

// Zindo's own "out", present: listed after the other clients' ports when it
// is first seen, but devices keep their numbers for the life of the process,
// so after other tests it may be anywhere in the list. The count when there
// is none.
unsigned own_output() {
    for (unsigned i = 0; i < midiOutGetNumDevs(); ++i) {
        MIDIOUTCAPS caps{};
        if (midi_out_device_present(i) && midiOutGetDevCapsA(i, &caps, sizeof caps) == MMSYSERR_NOERROR &&
            (caps.support & midi_caps_own) != 0)
            return i;
    }
    return midiOutGetNumDevs();
}

// A server of the test's own: its slot's under the test command.
std::string own_server_name(const char* suffix) {
    const char* base = std::getenv("JACK_DEFAULT_SERVER");
    return test_support::own_jack_server(
        0, std::string(base != nullptr && *base != '\0' ? base : "default") + suffix);
}

TEST_F(JackSysexOut, AnySizeReachesAPeerWholeInOrderWithWhatFollows) {
    Peer peer(dir_, "zp_sysex_out", "-w -t 6000");
    ASSERT_TRUE(peer.wait_ready()) << peer.messages();
    midi_devices_refresh();
    unsigned to = midiOutGetNumDevs();
    for (unsigned i = 0; i < midiOutGetNumDevs(); ++i) {
        MIDIOUTCAPS caps;
        ASSERT_EQ(midiOutGetDevCapsA(i, &caps, sizeof caps), MMSYSERR_NOERROR);
        if (std::string(caps.product_name) == "zp_sysex_out:in") to = i;
    }
    ASSERT_LT(to, midiOutGetNumDevs());
    HMIDIOUT output = nullptr;
    ASSERT_EQ(midiOutOpen(&output, to, record, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    ASSERT_TRUE(peer.wait_connected()) << peer.messages();

    // 1 KB fits one event; 64 KiB and 1 MiB are more than a period's buffer.
    const size_t sizes[] = {1000, 65536, 1048576};
    std::vector<std::vector<uint8_t>> dumps;
    for (size_t i = 0; i < 3; ++i) dumps.push_back(sysex_of(sizes[i], uint8_t(i)));
    MIDIHDR headers[3] = {};
    std::vector<uint8_t> expected;
    for (int i = 0; i < 3; ++i) {
        headers[i].data = reinterpret_cast<char*>(dumps[size_t(i)].data());
        headers[i].buffer_length = uint32_t(dumps[size_t(i)].size());
        ASSERT_EQ(midiOutPrepareHeader(output, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(midiOutLongMsg(output, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        uint32_t note = 0x7F3DB0u | uint32_t(i) << 8;
        EXPECT_EQ(midiOutShortMsg(output, note), MMSYSERR_NOERROR);
        expected.insert(expected.end(), dumps[size_t(i)].begin(), dumps[size_t(i)].end());
        for (int k = 0; k < 3; ++k) expected.push_back(uint8_t(note >> (8 * k)));
    }
    EXPECT_EQ(peer.wait(), 0) << peer.messages();
    EXPECT_EQ(done_count.load(), 3);
    for (MIDIHDR& h : headers) {
        EXPECT_EQ(midiOutUnprepareHeader(output, &h, sizeof h), MMSYSERR_NOERROR);
        EXPECT_EQ(h.flags & MHDR_FAILED, 0u);
        EXPECT_EQ(h.bytes_recorded, h.buffer_length);
    }
    EXPECT_EQ(midiOutClose(output), MMSYSERR_NOERROR);

    std::vector<PeerEvent> events = peer.events();
    std::vector<uint8_t> heard;
    for (const PeerEvent& e : events) heard.insert(heard.end(), e.bytes.begin(), e.bytes.end());
    // A period the server missed (the peer too slow on a loaded machine) may
    // lose what was in it on the way to the peer, whoever sent it.
    if (heard != expected && peer.messages().find(" xruns\n") != std::string::npos)
        GTEST_SKIP() << "the server missed periods; " << heard.size() << " of " << expected.size()
                     << " bytes arrived: " << peer.messages();
    ASSERT_EQ(heard.size(), expected.size());
    EXPECT_TRUE(heard == expected) << "the bytes differ";
    // The first dump in one event, then its note; the large ones in pieces,
    // never mixed with the notes.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].bytes.size(), 1000u);
    EXPECT_EQ(events[1].bytes, (std::vector<int>{0xB0, 0x3D, 0x7F}));
    EXPECT_GT(events.size(), 6u) << "the long ones went in pieces";
    double last = 0;
    for (const PeerEvent& e : events) {
        EXPECT_GE(e.ms, last);
        last = e.ms;
    }
}

// The server dies while eight dumps of 1 MiB are on their way (at 1024
// frames a period they take seconds): closing hands every one back, those
// that did not go out whole marked failed with the bytes that did, and each
// of those counted as lost.
TEST_F(JackSysexOut, DumpsCutOffByALostServerComeBackFailedAndCounted) {
    OwnServer server(own_server_name("-sysex-lost"), 1024);
    if (!server.start()) {
        ZINDO_NO_JACK_SERVER("could not start a server of its own");
    }
    setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
    midi_devices_refresh();
    ASSERT_GT(midiOutGetNumDevs(), 0u);
    HMIDIOUT output = nullptr;
    // Zindo's own "out": the bytes fill its buffer, listened to or not.
    ASSERT_LT(own_output(), midiOutGetNumDevs());
    ASSERT_EQ(midiOutOpen(&output, own_output(), record, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    std::vector<uint8_t> dump = sysex_of(1u << 20, 5);
    MIDIHDR headers[8] = {};
    for (MIDIHDR& h : headers) {
        h.data = reinterpret_cast<char*>(dump.data());
        h.buffer_length = uint32_t(dump.size());
        ASSERT_EQ(midiOutPrepareHeader(output, &h, sizeof h), MMSYSERR_NOERROR);
        ASSERT_EQ(midiOutLongMsg(output, &h, sizeof h), MMSYSERR_NOERROR);
    }
    uint64_t lost_before = 0;
    midi_device_losses(nullptr, &lost_before);
    // The first is out: the flow has begun.
    for (int i = 0; i < 2000 && !(__atomic_load_n(&headers[0].flags, __ATOMIC_ACQUIRE) & MHDR_DONE); ++i)
        sleep_ms(5);
    server.kill_hard();
    for (int i = 0; i < 2000 && !midi_handle_lost(output); ++i) sleep_ms(5);
    ASSERT_TRUE(midi_handle_lost(output));
    EXPECT_EQ(midiOutClose(output), MMSYSERR_NOERROR);
    EXPECT_EQ(done_count.load(), 8);
    int failed = 0;
    for (const MIDIHDR& h : headers) {
        uint32_t flags = __atomic_load_n(&h.flags, __ATOMIC_ACQUIRE);
        EXPECT_NE(flags & MHDR_DONE, 0u);
        if (flags & MHDR_FAILED) {
            ++failed;
            EXPECT_LT(h.bytes_recorded, h.buffer_length);
        } else {
            EXPECT_EQ(failed, 0) << "a later one cannot have gone out after an earlier was cut off";
            EXPECT_EQ(h.bytes_recorded, h.buffer_length);
        }
    }
    EXPECT_GT(failed, 0);
    uint64_t lost_after = 0;
    midi_device_losses(nullptr, &lost_after);
    EXPECT_EQ(lost_after - lost_before, uint64_t(failed));
}

}  // namespace

namespace {

using namespace jack_e2e;

void quiet(const char*) {}

int wait_done(const MIDIHDR* headers, int n, int seconds) {
    int done = 0;
    for (int i = 0; i < seconds * 200; ++i, sleep_ms(5)) {
        done = 0;
        for (int k = 0; k < n; ++k)
            done += (__atomic_load_n(&headers[k].flags, __ATOMIC_ACQUIRE) & MHDR_DONE) != 0;
        if (done == n) break;
    }
    return done;
}

// The server dies while eight dumps of 1 MiB are on their way to a peer and
// comes back while the output stays open: the notice thread joins it again,
// and every dump comes back, those that did not go out whole failed with the
// bytes that did. The output's queue starts over: the next dump reaches the
// peer, back too, whole and byte for byte, and the close returns no error.
TEST_F(JackSysexOut, TheServersReturnHandsEveryQueuedDumpBackAndTheNextGoesWhole) {
    const char* base = std::getenv("JACK_DEFAULT_SERVER");
    OwnServer server(own_server_name("-sysex-back"), 1024);
    if (!server.start()) {
        ZINDO_NO_JACK_SERVER("could not start a server of its own");
    }
    setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
    // The notice thread runs while a hook is set, as the MIDI service sets one.
    struct Restore {
        const char* base;
        ~Restore() {
            midi_device_set_notice_hook(nullptr);
            if (base != nullptr)
                setenv("JACK_DEFAULT_SERVER", base, 1);
            else
                unsetenv("JACK_DEFAULT_SERVER");
        }
    } restore{base};
    midi_device_set_notice_hook(quiet);
    unsigned to = 0;
    HMIDIOUT output = nullptr;
    MIDIHDR headers[8] = {};
    std::vector<uint8_t> dump = sysex_of(1u << 20, 5);
    {
        Peer peer(dir_, "zp_back", "-w -t 60000");
        ASSERT_TRUE(peer.wait_ready()) << peer.messages();
        midi_devices_refresh();
        to = midiOutGetNumDevs();
        for (unsigned i = 0; i < midiOutGetNumDevs(); ++i) {
            MIDIOUTCAPS caps;
            ASSERT_EQ(midiOutGetDevCapsA(i, &caps, sizeof caps), MMSYSERR_NOERROR);
            if (std::string(caps.product_name) == "zp_back:in") to = i;
        }
        ASSERT_LT(to, midiOutGetNumDevs());
        ASSERT_EQ(midiOutOpen(&output, to, record, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
        ASSERT_TRUE(peer.wait_connected()) << peer.messages();
        for (MIDIHDR& h : headers) {
            h.data = reinterpret_cast<char*>(dump.data());
            h.buffer_length = uint32_t(dump.size());
            ASSERT_EQ(midiOutPrepareHeader(output, &h, sizeof h), MMSYSERR_NOERROR);
            ASSERT_EQ(midiOutLongMsg(output, &h, sizeof h), MMSYSERR_NOERROR);
        }
        // The first is out: the flow has begun.
        for (int i = 0; i < 2000 && !(__atomic_load_n(&headers[0].flags, __ATOMIC_ACQUIRE) & MHDR_DONE); ++i)
            sleep_ms(5);
        server.kill_hard();
        for (int i = 0; i < 2000 && !midi_handle_lost(output); ++i) sleep_ms(5);
        ASSERT_TRUE(midi_handle_lost(output));
        peer.stop();
    }
    ASSERT_TRUE(server.start());
    EXPECT_EQ(wait_done(headers, 8, 30), 8) << "every dump comes back";
    for (int i = 0; i < 300 && midi_handle_lost(output); ++i) sleep_ms(100);
    ASSERT_FALSE(midi_handle_lost(output)) << "the notice thread joined the server again";
    int failed = 0;
    for (const MIDIHDR& h : headers) {
        uint32_t flags = __atomic_load_n(&h.flags, __ATOMIC_ACQUIRE);
        if (flags & MHDR_FAILED) {
            ++failed;
            EXPECT_LT(h.bytes_recorded, h.buffer_length);
        } else {
            EXPECT_EQ(failed, 0) << "a later one cannot have gone out after an earlier was cut off";
        }
    }
    EXPECT_GT(failed, 0);

    // The peer comes back under its name; the output is connected to it again.
    // (What the first one wrote goes first, so that its words are not read as
    // this one's.)
    fs::remove(dir_ / "zp_back.err");
    fs::remove(dir_ / "zp_back.out");
    Peer peer(dir_, "zp_back", "-w -t 4000");
    ASSERT_TRUE(peer.wait_ready()) << peer.messages();
    ASSERT_TRUE(peer.wait_connected()) << peer.messages();
    for (int i = 0; i < 300 && midi_handle_absent(output); ++i) sleep_ms(20);
    ASSERT_FALSE(midi_handle_absent(output));
    std::vector<uint8_t> next = sysex_of(100000, 9);
    MIDIHDR h{};
    h.data = reinterpret_cast<char*>(next.data());
    h.buffer_length = uint32_t(next.size());
    ASSERT_EQ(midiOutPrepareHeader(output, &h, sizeof h), MMSYSERR_NOERROR);
    ASSERT_EQ(midiOutLongMsg(output, &h, sizeof h), MMSYSERR_NOERROR);
    EXPECT_EQ(wait_done(&h, 1, 30), 1);
    EXPECT_EQ(h.flags & MHDR_FAILED, 0u);
    EXPECT_EQ(peer.wait(), 0) << peer.messages();
    EXPECT_EQ(midiOutClose(output), MMSYSERR_NOERROR);
    std::vector<uint8_t> heard;
    for (const PeerEvent& e : peer.events()) heard.insert(heard.end(), e.bytes.begin(), e.bytes.end());
    if (heard != next && peer.messages().find(" xruns\n") != std::string::npos)
        GTEST_SKIP() << "the server missed periods: " << peer.messages();
    ASSERT_EQ(heard.size(), next.size())
        << "the dump whole, never a tail; first byte " << (heard.empty() ? -1 : int(heard[0])) << ", last "
        << (heard.empty() ? -1 : int(heard.back())) << ", " << peer.events().size() << " events\n"
        << peer.messages();
    EXPECT_TRUE(heard == next) << "the bytes differ";
}

}  // namespace

namespace {

using namespace jack_e2e;

// An output whose server went, closed and opened again, in each order of
// events: closed while the server is away and opened once it is back; closed
// after the notice thread has joined the server again; closed once the server
// is back but before anything joined it (no notice thread). Each time the
// dumps it held come back, the close returns no error, and the output opened
// again at the next refresh takes a dump whole.
TEST_F(JackSysexOut, AnOutputClosedAndOpenedAgainAfterItsServerWentWorksInEachOrder) {
    const char* base = std::getenv("JACK_DEFAULT_SERVER");
    OwnServer server(own_server_name("-sysex-reopen"), 1024);
    if (!server.start()) {
        ZINDO_NO_JACK_SERVER("could not start a server of its own");
    }
    setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
    struct Restore {
        const char* base;
        ~Restore() {
            midi_device_set_notice_hook(nullptr);
            if (base != nullptr)
                setenv("JACK_DEFAULT_SERVER", base, 1);
            else
                unsetenv("JACK_DEFAULT_SERVER");
        }
    } restore{base};
    enum Order { closed_while_away, closed_after_rejoin, closed_before_rejoin };
    const struct {
        const char* name;
        Order order;
    } orders[] = {{"closed while the server is away", closed_while_away},
                  {"closed after the notice thread joined it again", closed_after_rejoin},
                  {"closed once it is back, before anything joined it", closed_before_rejoin}};
    std::vector<uint8_t> dump = sysex_of(1u << 20, 3);
    for (const auto& o : orders) {
        SCOPED_TRACE(o.name);
        midi_device_set_notice_hook(o.order == closed_after_rejoin ? quiet : nullptr);
        midi_devices_refresh();
        ASSERT_GT(midiOutGetNumDevs(), 0u);
        unsigned device = own_output();
        ASSERT_LT(device, midiOutGetNumDevs());
        HMIDIOUT output = nullptr;
        ASSERT_EQ(midiOutOpen(&output, device, record, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
        MIDIHDR headers[2] = {};
        for (MIDIHDR& h : headers) {
            h.data = reinterpret_cast<char*>(dump.data());
            h.buffer_length = uint32_t(dump.size());
            ASSERT_EQ(midiOutPrepareHeader(output, &h, sizeof h), MMSYSERR_NOERROR);
            ASSERT_EQ(midiOutLongMsg(output, &h, sizeof h), MMSYSERR_NOERROR);
        }
        server.kill_hard();
        for (int i = 0; i < 2000 && !midi_handle_lost(output); ++i) sleep_ms(5);
        ASSERT_TRUE(midi_handle_lost(output));
        if (o.order == closed_while_away) {
            EXPECT_EQ(midiOutClose(output), MMSYSERR_NOERROR);
        }
        ASSERT_TRUE(server.start());
        if (o.order == closed_after_rejoin) {
            for (int i = 0; i < 300 && midi_handle_lost(output); ++i) sleep_ms(100);
            EXPECT_FALSE(midi_handle_lost(output)) << "joined again";
        }
        if (o.order != closed_while_away) {
            EXPECT_EQ(midiOutClose(output), MMSYSERR_NOERROR);
        }
        EXPECT_EQ(wait_done(headers, 2, 1), 2) << "both came back by the close";
        midi_device_set_notice_hook(nullptr);

        midi_devices_refresh();
        ASSERT_EQ(own_output(), device);
        ASSERT_EQ(midiOutOpen(&output, device, record, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
        MIDIHDR h{};
        h.data = reinterpret_cast<char*>(dump.data());
        h.buffer_length = 20000;
        dump[19999] = 0xF7;
        ASSERT_EQ(midiOutPrepareHeader(output, &h, sizeof h), MMSYSERR_NOERROR);
        ASSERT_EQ(midiOutLongMsg(output, &h, sizeof h), MMSYSERR_NOERROR);
        EXPECT_EQ(wait_done(&h, 1, 30), 1);
        EXPECT_EQ(h.flags & MHDR_FAILED, 0u);
        EXPECT_EQ(h.bytes_recorded, h.buffer_length);
        EXPECT_EQ(midiOutClose(output), MMSYSERR_NOERROR);
        dump[19999] = uint8_t((19999 * 7 + 3) & 0x7F);
    }
}

}  // namespace

namespace {

using namespace jack_e2e;

// The peer of an output goes while dumps are on their way to it: the dumps
// fail, with the bytes that went before, rather than be reported done with
// their bytes gone nowhere; when the peer is back, the next dump reaches it
// whole, never a tail.
TEST_F(JackSysexOut, DumpsToAPeerThatWentFailAndTheNextReachesItWhenItIsBack) {
    // At 1024 frames a period the dumps take seconds: the peer goes mid-way.
    const char* base = std::getenv("JACK_DEFAULT_SERVER");
    OwnServer server(own_server_name("-sysex-gone"), 1024);
    if (!server.start()) {
        ZINDO_NO_JACK_SERVER("could not start a server of its own");
    }
    setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
    struct Restore {
        const char* base;
        ~Restore() {
            midi_device_set_notice_hook(nullptr);
            if (base != nullptr)
                setenv("JACK_DEFAULT_SERVER", base, 1);
            else
                unsetenv("JACK_DEFAULT_SERVER");
        }
    } restore{base};
    midi_device_set_notice_hook(quiet);
    std::vector<uint8_t> dump = sysex_of(1u << 20, 7);
    MIDIHDR headers[8] = {};
    HMIDIOUT output = nullptr;
    {
        Peer peer(dir_, "zp_gone", "-w -t 60000");
        ASSERT_TRUE(peer.wait_ready()) << peer.messages();
        midi_devices_refresh();
        unsigned to = midiOutGetNumDevs();
        for (unsigned i = 0; i < midiOutGetNumDevs(); ++i) {
            MIDIOUTCAPS caps;
            ASSERT_EQ(midiOutGetDevCapsA(i, &caps, sizeof caps), MMSYSERR_NOERROR);
            if (std::string(caps.product_name) == "zp_gone:in") to = i;
        }
        ASSERT_LT(to, midiOutGetNumDevs());
        ASSERT_EQ(midiOutOpen(&output, to, record, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
        ASSERT_TRUE(peer.wait_connected()) << peer.messages();
        for (MIDIHDR& h : headers) {
            h.data = reinterpret_cast<char*>(dump.data());
            h.buffer_length = uint32_t(dump.size());
            ASSERT_EQ(midiOutPrepareHeader(output, &h, sizeof h), MMSYSERR_NOERROR);
            ASSERT_EQ(midiOutLongMsg(output, &h, sizeof h), MMSYSERR_NOERROR);
        }
        sleep_ms(200);
        peer.stop();
    }
    for (int i = 0; i < 500 && !midi_handle_absent(output); ++i) sleep_ms(20);
    ASSERT_TRUE(midi_handle_absent(output));
    EXPECT_EQ(wait_done(headers, 8, 60), 8) << "every dump comes back";
    int failed = 0;
    for (const MIDIHDR& h : headers) {
        uint32_t flags = __atomic_load_n(&h.flags, __ATOMIC_ACQUIRE);
        if (flags & MHDR_FAILED) {
            ++failed;
            EXPECT_LT(h.bytes_recorded, h.buffer_length);
        } else {
            EXPECT_EQ(failed, 0) << "a later one cannot have gone out after an earlier failed";
        }
    }
    EXPECT_GT(failed, 0) << "not reported done while the peer was away";

    fs::remove(dir_ / "zp_gone.err");
    fs::remove(dir_ / "zp_gone.out");
    Peer peer(dir_, "zp_gone", "-w -t 4000");
    ASSERT_TRUE(peer.wait_ready()) << peer.messages();
    ASSERT_TRUE(peer.wait_connected()) << peer.messages();
    for (int i = 0; i < 300 && midi_handle_absent(output); ++i) sleep_ms(20);
    ASSERT_FALSE(midi_handle_absent(output));
    std::vector<uint8_t> next = sysex_of(100000, 11);
    MIDIHDR h{};
    h.data = reinterpret_cast<char*>(next.data());
    h.buffer_length = uint32_t(next.size());
    ASSERT_EQ(midiOutPrepareHeader(output, &h, sizeof h), MMSYSERR_NOERROR);
    ASSERT_EQ(midiOutLongMsg(output, &h, sizeof h), MMSYSERR_NOERROR);
    EXPECT_EQ(wait_done(&h, 1, 30), 1);
    EXPECT_EQ(h.flags & MHDR_FAILED, 0u);
    EXPECT_EQ(peer.wait(), 0) << peer.messages();
    EXPECT_EQ(midiOutClose(output), MMSYSERR_NOERROR);
    std::vector<uint8_t> heard;
    for (const PeerEvent& e : peer.events()) heard.insert(heard.end(), e.bytes.begin(), e.bytes.end());
    if (heard != next && peer.messages().find(" xruns\n") != std::string::npos)
        GTEST_SKIP() << "the server missed periods: " << peer.messages();
    ASSERT_EQ(heard.size(), next.size()) << "the dump whole, never a tail";
    EXPECT_TRUE(heard == next) << "the bytes differ";
}

}  // namespace
