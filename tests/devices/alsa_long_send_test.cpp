// Long sends through the ALSA sequencer under the device layer, out to "Midi
// Through" and back: system exclusive of 1 KB and 64 KiB (what the ALSA
// input holds) comes back byte for byte, with the short message sent after
// each one after it, although the dumps are larger than the sequencer's pool
// takes at once; and a stream of short messages sent during a dump follows
// it in order. Runs where there is a sequencer (the ALSA guest:
// ../shared/alsa-vm/run-in-alsa-vm.sh BUILD/tests ./platform_tests
// --gtest_filter='AlsaLongSend.*'); skipped elsewhere.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/alsa/alsa_pacing.h"
#include "devices/midi_backend.h"
#include "tests/devices/alsa_through.h"
#include "tests/devices/long_send_rig.h"

namespace {

// The device layer over ALSA alone, with Midi Through found each way; ZINDO_MIDI
// as it was afterwards.
class AlsaLongSend : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists("/dev/snd/seq")) GTEST_SKIP() << "no ALSA sequencer here";
        const char* was = std::getenv("ZINDO_MIDI");
        before_ = was != nullptr ? was : "";
        restore_ = true;
        midi_backend_override(nullptr);
        ASSERT_TRUE(alsa_through::find(&through_)) << "no Midi Through";
    }
    void TearDown() override {
        if (!restore_) return;
        setenv("ZINDO_MIDI", before_.c_str(), 1);
        midi_devices_refresh();
    }
    alsa_through::Ports through_{};

private:
    std::string before_;
    bool restore_ = false;
};

TEST_F(AlsaLongSend, DumpsComeBackThroughMidiThroughWholeAndInOrder) {
    unsigned in_dev = through_.in, out_dev = through_.out;
    const size_t sizes[] = {1000, 8192, 65536};
    long_send::Round r;
    ASSERT_NO_FATAL_FAILURE(long_send::send_three_dumps(in_dev, out_dev, sizes, 20, &r));

    // The sending side's promise: every dump completed, none refused or cut
    // off, and what arrived came whole and in the order sent. The receiving
    // side is this process's own input, whose sequencer queue may overflow
    // on a slow machine (the ALSA guest is emulated): only when it counted no
    // loss must everything have arrived.
    EXPECT_EQ(r.done, 3);
    uint64_t in_lost = 0, out_lost = 0;
    midi_device_losses(&in_lost, &out_lost);
    EXPECT_EQ(out_lost, 0u);
    for (const MIDIHDR& h : r.headers) {
        EXPECT_EQ(h.bytes_recorded, h.buffer_length);
        EXPECT_EQ(h.flags & MHDR_FAILED, 0u);
    }
    std::string seen;
    for (const long_send::Heard& h : r.got)
        seen += (h.msg == MIM_DATA ? " note" : " dump:" + std::to_string(h.bytes.size()));
    if (in_lost == 0) {
        EXPECT_EQ(r.got.size(), 6u) << seen;
    }
    size_t next = 0;  // the first dump that may still come
    for (size_t k = 0; k < r.got.size(); ++k) {
        if (r.got[k].msg != MIM_LONGDATA) continue;
        while (next < 3 && r.got[k].bytes.size() != r.dumps[next].size()) ++next;
        ASSERT_LT(next, 3u) << "a dump came back of a size never sent, or out of order:" << seen;
        EXPECT_TRUE(r.got[k].bytes == r.dumps[next]) << "dump " << next << " differs";
        ++next;
    }
}

}  // namespace

// While a dump goes out, a stream of short messages sent right behind it on
// the same output follows it in the order sent, and so does the next dump
// and what follows that; none of the sends waits for the dump, and the dumps
// are completed by the backend's own thread, not the sender's.
namespace stream {

std::mutex lock;
std::vector<long_send::Heard> heard;
std::vector<std::thread::id> done_on;

void record(MidiHandle*, unsigned msg, uintptr_t, uintptr_t param1, uintptr_t) {
    long_send::Heard h{msg, param1, {}};
    if (msg == MIM_LONGDATA) {
        const MIDIHDR* b = reinterpret_cast<const MIDIHDR*>(param1);
        h.bytes.assign(b->data, b->data + b->bytes_recorded);
    }
    std::lock_guard<std::mutex> g(lock);
    if (msg == MOM_DONE) done_on.push_back(std::this_thread::get_id());
    heard.push_back(std::move(h));
}

}  // namespace stream

TEST_F(AlsaLongSend, ShortMessagesSentDuringADumpFollowItInOrder) {
    unsigned in_dev = through_.in, out_dev = through_.out;
    uint64_t in_lost0 = 0, out_lost0 = 0;
    midi_device_losses(&in_lost0, &out_lost0);

    constexpr int notes = 120;  // after each dump
    const size_t sizes[2] = {65536, 3000};
    HMIDIIN in = nullptr;
    ASSERT_EQ(midiInOpen(&in, in_dev, stream::record, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    std::vector<std::vector<char>> room(2, std::vector<char>(sizes[0]));
    MIDIHDR receive[2] = {};
    for (int i = 0; i < 2; ++i) {
        receive[i].data = room[size_t(i)].data();
        receive[i].buffer_length = uint32_t(sizes[0]);
        ASSERT_EQ(midiInPrepareHeader(in, &receive[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(midiInAddBuffer(in, &receive[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);
    HMIDIOUT out = nullptr;
    ASSERT_EQ(midiOutOpen(&out, out_dev, stream::record, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);

    std::vector<uint8_t> dumps[2];
    MIDIHDR headers[2] = {};
    for (int i = 0; i < 2; ++i) {
        dumps[i].resize(sizes[i]);
        for (size_t k = 0; k < sizes[i]; ++k) dumps[i][k] = uint8_t((k * 7 + size_t(i)) & 0x7F);
        dumps[i].front() = 0xF0;
        dumps[i].back() = 0xF7;
        headers[i].data = reinterpret_cast<char*>(dumps[i].data());
        headers[i].buffer_length = uint32_t(sizes[i]);
        ASSERT_EQ(midiOutPrepareHeader(out, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    }
    // Note k after dump i: key k % 128, velocity 1 + i, channel k / 128.
    auto note = [](int i, int k) {
        return uint32_t(0x90 | (k / 128)) | uint32_t(k % 128) << 8 | uint32_t(1 + i) << 16;
    };
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(midiOutLongMsg(out, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        for (int k = 0; k < notes; ++k) ASSERT_EQ(midiOutShortMsg(out, note(i, k)), MMSYSERR_NOERROR);
    }
    // Closing lets the queue go out first and hands both dumps back.
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
    for (int tries = 0; tries < 400; ++tries) {
        {
            std::lock_guard<std::mutex> g(stream::lock);
            size_t n = 0;
            for (const long_send::Heard& h : stream::heard) n += h.msg == MIM_DATA || h.msg == MIM_LONGDATA;
            if (n >= 2 * notes + 2) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(midiInReset(in), MMSYSERR_NOERROR);
    for (MIDIHDR& h : receive) EXPECT_EQ(midiInUnprepareHeader(in, &h, sizeof h), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);

    uint64_t in_lost = 0, out_lost = 0;
    midi_device_losses(&in_lost, &out_lost);
    std::lock_guard<std::mutex> g(stream::lock);
    ASSERT_EQ(stream::done_on.size(), 2u);
    for (std::thread::id t : stream::done_on) EXPECT_NE(t, std::this_thread::get_id());
    EXPECT_EQ(out_lost, out_lost0);
    for (const MIDIHDR& h : headers) {
        EXPECT_EQ(h.bytes_recorded, h.buffer_length);
        EXPECT_EQ(h.flags & MHDR_FAILED, 0u);
    }
    // What came back: dump 0, its notes, dump 1, its notes, in that order;
    // on a machine too slow for its own input (the sequencer's queue for it
    // overflowed and was counted) pieces may be missing, never reordered.
    int stage = 0;  // 2i: dump i due; 2i+1: dump i's notes
    int next_key = 0, heard_notes = 0, heard_dumps = 0;
    for (const long_send::Heard& h : stream::heard) {
        if (h.msg == MIM_LONGDATA && !h.bytes.empty()) {
            ASSERT_LE(stage, 2) << "a dump after the last one";
            int i = stage / 2 + (stage % 2);  // the dump this one can be
            ASSERT_LT(i, 2);
            if (h.bytes == dumps[i]) ++heard_dumps;
            stage = 2 * i + 1;
            next_key = 0;
        } else if (h.msg == MIM_DATA) {
            uint32_t w = uint32_t(h.param1);
            int i = int((w >> 16) & 0x7F) - 1, k = int((w & 0x0F) * 128 + ((w >> 8) & 0x7F));
            ASSERT_TRUE(i == 0 || i == 1) << std::hex << w;
            ASSERT_GE(2 * i + 1, stage) << "a note of dump " << i << " came after a later dump";
            if (2 * i + 1 > stage) next_key = 0;
            stage = 2 * i + 1;
            ASSERT_GE(k, next_key) << "note " << k << " after dump " << i << " came out of order";
            next_key = k + 1;
            ++heard_notes;
        }
    }
    if (in_lost == in_lost0) {
        EXPECT_EQ(heard_dumps, 2);
        EXPECT_EQ(heard_notes, 2 * notes);
    }
}

// A sequencer client of the test's own, "zindo-peer", with one port "sink"
// for Zindo's output: it keeps the bytes of every system exclusive and counts
// the notes it reads, until it closes (a synthesizer whose program ends).
namespace gone {

class SeqPeer {
public:
    ~SeqPeer() { close(); }
    bool open() {
        if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0) return false;
        snd_seq_set_client_name(seq_, "zindo-peer");
        snd_seq_set_client_pool_input(seq_, 2000);
        if (snd_seq_create_simple_port(seq_, "sink", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                       SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION) < 0)
            return false;
        reader_ = std::thread([this] { run(); });
        return true;
    }
    void close() {
        stop_.store(true);
        if (reader_.joinable()) reader_.join();
        if (seq_ != nullptr) snd_seq_close(seq_);
        seq_ = nullptr;
    }
    std::vector<uint8_t> sysex() const {
        std::lock_guard<std::mutex> g(lock_);
        return sysex_;
    }
    size_t sysex_size() const {
        std::lock_guard<std::mutex> g(lock_);
        return sysex_.size();
    }
    int notes() const { return notes_.load(); }
    bool overflowed() const { return overflowed_.load(); }

private:
    void run() {
        int n = snd_seq_poll_descriptors_count(seq_, POLLIN);
        std::vector<pollfd> fds(size_t(n > 0 ? n : 0));
        n = snd_seq_poll_descriptors(seq_, fds.data(), unsigned(fds.size()), POLLIN);
        while (!stop_.load()) {
            poll(fds.data(), nfds_t(n), 20);
            for (;;) {
                snd_seq_event_t* ev = nullptr;
                int r = snd_seq_event_input(seq_, &ev);
                if (r == -ENOSPC) {
                    overflowed_.store(true);
                    continue;
                }
                if (r < 0 || ev == nullptr) break;
                if (ev->type == SND_SEQ_EVENT_SYSEX) {
                    const uint8_t* p = static_cast<const uint8_t*>(ev->data.ext.ptr);
                    std::lock_guard<std::mutex> g(lock_);
                    sysex_.insert(sysex_.end(), p, p + ev->data.ext.len);
                } else if (ev->type == SND_SEQ_EVENT_NOTEON) {
                    notes_.fetch_add(1);
                }
            }
        }
    }
    snd_seq_t* seq_ = nullptr;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<uint8_t> sysex_;
    std::atomic<int> notes_{0};
    std::atomic<bool> overflowed_{false};
};

void quiet(const char*) {}
void nothing(MidiHandle*, unsigned, uintptr_t, uintptr_t, uintptr_t) {}

bool done(const MIDIHDR& h) { return __atomic_load_n(&h.flags, __ATOMIC_ACQUIRE) & MHDR_DONE; }

template <typename Until>
bool wait_until(Until until, int seconds) {
    for (int i = 0; i < seconds * 50; ++i) {
        if (until()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return until();
}

// Dump `tag`: F0, bytes of its own, F7.
std::vector<uint8_t> dump_of(size_t size, int tag) {
    std::vector<uint8_t> d(size);
    for (size_t k = 0; k < size; ++k) d[k] = uint8_t((k * 11 + size_t(tag) * 5) & 0x7F);
    d.front() = 0xF0;
    d.back() = 0xF7;
    return d;
}

// Whether `heard` is nothing but whole dumps of `sent`, each once and in order.
::testing::AssertionResult whole_dumps(const std::vector<uint8_t>& heard,
                                       const std::vector<std::vector<uint8_t>>& sent) {
    size_t at = 0, next = 0;
    while (at < heard.size()) {
        if (heard[at] != 0xF0) return ::testing::AssertionFailure() << "bytes without their F0 at " << at;
        size_t end = at;
        while (end < heard.size() && heard[end] != 0xF7) ++end;
        if (end == heard.size()) return ::testing::AssertionFailure() << "a dump without its end at " << at;
        std::vector<uint8_t> one(heard.begin() + long(at), heard.begin() + long(end) + 1);
        while (next < sent.size() && sent[next] != one) ++next;
        if (next == sent.size())
            return ::testing::AssertionFailure() << "a dump never sent (" << one.size() << " bytes)";
        ++next;
        at = end + 1;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace gone

// The peer of an output goes while dumps go out to it: the dump under way and
// those behind it fail, with the bytes that went, rather than be reported
// done; the peer that comes back (with the same names and, most likely, the
// same client number) gets the next dump whole, never a tail: both when the
// notice thread saw it away and when it came back before anyone looked.
TEST_F(AlsaLongSend, DumpsToAPeerThatWentFailWithTheirCountAndTheNextReachesItWhole) {
    using namespace gone;
    midi_device_set_notice_hook(quiet);  // the notice thread follows the graph
    struct Unhook {
        ~Unhook() { midi_device_set_notice_hook(nullptr); }
    } unhook;
    auto peer = std::make_unique<SeqPeer>();
    ASSERT_TRUE(peer->open());
    midi_devices_refresh();
    unsigned to = alsa_through::device_like(false, "zindo-peer:sink");
    ASSERT_LT(to, midiOutGetNumDevs());
    HMIDIOUT out = nullptr;
    ASSERT_EQ(midiOutOpen(&out, to, nothing, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);

    constexpr int queued = 4;
    constexpr size_t size = 128 * 1024;
    std::vector<std::vector<uint8_t>> dumps;
    for (int i = 0; i < 2 * queued + 2; ++i)
        dumps.push_back(dump_of(i % (queued + 1) == queued ? 20000 : size, i));
    std::vector<MIDIHDR> headers(dumps.size());
    for (size_t i = 0; i < dumps.size(); ++i) {
        headers[i].data = reinterpret_cast<char*>(dumps[i].data());
        headers[i].buffer_length = uint32_t(dumps[i].size());
        ASSERT_EQ(midiOutPrepareHeader(out, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    }
    // Round 0: the notice thread sees the peer away before it comes back.
    // Round 1: it goes and is back at once.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "away for a while" : "back at once");
        size_t first = size_t(round) * (queued + 1);
        size_t earlier = peer->sysex_size();  // the last round's
        for (size_t i = first; i < first + queued; ++i)
            ASSERT_EQ(midiOutLongMsg(out, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        ASSERT_TRUE(wait_until([&] { return peer->sysex_size() >= earlier + 4096; }, 60))
            << "the peer heard nothing";
        peer->close();  // it goes mid-dump
        uint64_t heard_before = peer->sysex_size() - earlier;
        bool lost_before = peer->overflowed();
        if (round == 0) {
            ASSERT_TRUE(wait_until([&] { return midi_handle_absent(out); }, 30)) << "the peer's going unnoticed";
        }
        peer = std::make_unique<SeqPeer>();
        ASSERT_TRUE(peer->open());
        ASSERT_TRUE(wait_until(
            [&] {
                for (size_t i = first; i < first + queued; ++i)
                    if (!done(headers[i])) return false;
                return true;
            },
            120))
            << "every dump comes back";

        int failed = 0;
        uint64_t went = 0;  // to the peer that went, the cut dump's bytes included
        uint64_t went_after = 0;  // to the returning peer
        for (size_t i = first; i < first + queued; ++i) {
            const MIDIHDR& h = headers[i];
            if (h.flags & MHDR_FAILED) {
                went += h.bytes_recorded;
                EXPECT_LT(h.bytes_recorded, h.buffer_length) << "dump " << i;
                if (failed++ > 0) {
                    EXPECT_EQ(h.bytes_recorded, 0u) << "dump " << i << " went after one failed";
                }
            } else if (failed == 0) {
                went += h.bytes_recorded;
                EXPECT_EQ(h.bytes_recorded, h.buffer_length);
            } else {
                // Queued behind the cut one, it went once the peer was back
                // (a peer back at once may be subscribed again before the
                // writer comes to it): whole, and to the returning peer,
                // which hears no tail (below).
                EXPECT_EQ(h.bytes_recorded, h.buffer_length)
                    << "dump " << i << " done after one failed, not whole";
                went_after += h.bytes_recorded;
            }
        }
        EXPECT_GT(failed, 0) << "reported done while its peer was gone";
        // The count is what went: at least what the peer heard, and past
        // that only what the peer had not read yet when it closed and what
        // went out before the writer knew (a few milliseconds' worth).
        EXPECT_LE(heard_before, went);
        if (!lost_before && heard_before <= went) {
            EXPECT_LT(went - heard_before, size) << "heard " << heard_before << ", counted " << went;
        }

        // Back: once it hears notes again, the next dump reaches it whole.
        ASSERT_TRUE(wait_until(
            [&] {
                midiOutShortMsg(out, 0x403C90);
                return peer->notes() > 0 && !midi_handle_absent(out);
            },
            30))
            << "the returning peer was not subscribed again";
        MIDIHDR& next = headers[first + queued];
        ASSERT_EQ(midiOutLongMsg(out, &next, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        ASSERT_TRUE(wait_until([&] { return done(next); }, 60));
        EXPECT_EQ(next.flags & MHDR_FAILED, 0u);
        EXPECT_TRUE(wait_until([&] { return peer->sysex_size() >= went_after + next.buffer_length; }, 30));
        std::vector<uint8_t> heard = peer->sysex();
        EXPECT_TRUE(whole_dumps(heard, dumps)) << "the returning peer got a tail";
        if (!peer->overflowed()) {
            EXPECT_TRUE(heard.size() >= next.buffer_length &&
                        std::equal(next.data, next.data + next.buffer_length,
                                   heard.end() - long(next.buffer_length),
                                   [](char a, uint8_t b) { return uint8_t(a) == b; }))
                << "the next dump is not the last the peer heard, whole";
        }
    }
    for (MIDIHDR& h : headers) EXPECT_EQ(midiOutUnprepareHeader(out, &h, sizeof h), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
}

// Which peers get a long send at the cable's rate: a kernel driver's port
// that says it is hardware (snd-seq-midi's, for a USB-MIDI or serial
// interface), whatever else it says; never a software port of the kernel
// (Midi Through, snd-virmidi) nor a program's port, whatever it says.
TEST(AlsaPacing, HardwarePortsOfKernelClientsArePacedAtTheCablesRate) {
    struct Case {
        const char* what;
        int client;
        unsigned port;
        bool paced;
    } cases[] = {
        {"snd-seq-midi", SND_SEQ_KERNEL_CLIENT,
         SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE | SND_SEQ_PORT_TYPE_PORT, true},
        {"a synthesizer chip", SND_SEQ_KERNEL_CLIENT,
         SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SYNTH | SND_SEQ_PORT_TYPE_HARDWARE, true},
        {"Midi Through", SND_SEQ_KERNEL_CLIENT,
         SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SOFTWARE | SND_SEQ_PORT_TYPE_PORT, false},
        {"a kernel port that says nothing", SND_SEQ_KERNEL_CLIENT, SND_SEQ_PORT_TYPE_MIDI_GENERIC, false},
        {"a program", SND_SEQ_USER_CLIENT, SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION, false},
        {"a program that says hardware", SND_SEQ_USER_CLIENT,
         SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE, false},
        {"no client", SND_SEQ_USER_CLIENT - 1, SND_SEQ_PORT_TYPE_HARDWARE, false},
    };
    for (const Case& c : cases) EXPECT_EQ(alsa_backend::cable_paced(c.client, c.port), c.paced) << c.what;
}

// A long send paced at the cable's rate (forced on a port of the test's
// own client, which keeps every event with the instant it read it): what
// the writer wrote by each of its instants, and what the peer heard by each
// of its own, never exceeds 3,125 bytes a second from the first piece plus
// one piece; dumps and the short messages around them arrive whole and in
// the order sent. A close in the middle of a dump of 64 KiB (20 s on a
// cable) hands it back failed with the bytes that went, and what was queued
// behind it is still written.
namespace cable {

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Got {
    int64_t ns;  // when read
    int key;  // a note's key, -1 for system exclusive
    std::vector<uint8_t> bytes;
};

class Peer {
public:
    ~Peer() {
        stop_.store(true);
        if (reader_.joinable()) reader_.join();
        if (seq_ != nullptr) snd_seq_close(seq_);
    }
    bool open() {
        if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0) return false;
        snd_seq_set_client_name(seq_, "zindo-cable");
        if (snd_seq_create_simple_port(seq_, "sink", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                       SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION) < 0)
            return false;
        reader_ = std::thread([this] { run(); });
        return true;
    }
    std::vector<Got> got() const {
        std::lock_guard<std::mutex> g(lock_);
        return got_;
    }
    size_t sysex_bytes() const {
        std::lock_guard<std::mutex> g(lock_);
        size_t n = 0;
        for (const Got& e : got_) n += e.bytes.size();
        return n;
    }
    int notes() const {
        std::lock_guard<std::mutex> g(lock_);
        int n = 0;
        for (const Got& e : got_) n += e.key >= 0;
        return n;
    }

private:
    void run() {
        int n = snd_seq_poll_descriptors_count(seq_, POLLIN);
        std::vector<pollfd> fds(size_t(n > 0 ? n : 0));
        n = snd_seq_poll_descriptors(seq_, fds.data(), unsigned(fds.size()), POLLIN);
        while (!stop_.load()) {
            poll(fds.data(), nfds_t(n), 20);
            snd_seq_event_t* ev = nullptr;
            while (snd_seq_event_input(seq_, &ev) >= 0 && ev != nullptr) {
                Got e{now_ns(), -1, {}};
                if (ev->type == SND_SEQ_EVENT_SYSEX) {
                    const uint8_t* p = static_cast<const uint8_t*>(ev->data.ext.ptr);
                    e.bytes.assign(p, p + ev->data.ext.len);
                } else if (ev->type == SND_SEQ_EVENT_NOTEON) {
                    e.key = ev->data.note.note;
                } else {
                    continue;
                }
                std::lock_guard<std::mutex> g(lock_);
                got_.push_back(std::move(e));
            }
        }
    }
    snd_seq_t* seq_ = nullptr;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<Got> got_;
};

struct Pacing {
    Pacing() { alsa_backend::test_pace_all_outputs(true); }
    ~Pacing() { alsa_backend::test_pace_all_outputs(false); }
};

std::vector<alsa_backend::PacedPiece> pieces() {
    std::vector<alsa_backend::PacedPiece> p(4096);
    p.resize(alsa_backend::test_take_paced_pieces(p.data(), uint32_t(p.size())));
    return p;
}

// The cable's budget from `from` to `to`, plus one piece.
int64_t budget(int64_t from, int64_t to) {
    return (to - from) / alsa_backend::cable_ns_per_byte + alsa_backend::cable_piece;
}

}  // namespace cable

TEST_F(AlsaLongSend, ToAHardwarePortDumpsGoAtTheCablesRateInOrderWithShortMessages) {
    using namespace cable;
    Pacing pacing;
    Peer peer;
    ASSERT_TRUE(peer.open());
    midi_devices_refresh();
    unsigned to = alsa_through::device_like(false, "zindo-cable:sink");
    ASSERT_LT(to, midiOutGetNumDevs());
    HMIDIOUT out = nullptr;
    ASSERT_EQ(midiOutOpen(&out, to, gone::nothing, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);

    const std::vector<std::vector<uint8_t>> dumps = {gone::dump_of(1500, 1), gone::dump_of(300, 2)};
    MIDIHDR headers[2] = {};
    for (int i = 0; i < 2; ++i) {
        headers[i].data = reinterpret_cast<char*>(const_cast<uint8_t*>(dumps[size_t(i)].data()));
        headers[i].buffer_length = uint32_t(dumps[size_t(i)].size());
        ASSERT_EQ(midiOutPrepareHeader(out, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    }
    // Note 60, dump 0, note 61, dump 1, note 62.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(midiOutShortMsg(out, 0x400090u | uint32_t(60 + i) << 8), MMSYSERR_NOERROR);
        ASSERT_EQ(midiOutLongMsg(out, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(midiOutShortMsg(out, 0x403E90u), MMSYSERR_NOERROR);
    size_t total = dumps[0].size() + dumps[1].size();
    ASSERT_TRUE(gone::wait_until([&] { return peer.sysex_bytes() >= total && peer.notes() >= 3; }, 60))
        << "heard " << peer.sysex_bytes() << " of " << total << " bytes and " << peer.notes() << " notes";
    for (const MIDIHDR& h : headers) {
        EXPECT_TRUE(gone::done(h));
        EXPECT_EQ(h.flags & MHDR_FAILED, 0u);
        EXPECT_EQ(h.bytes_recorded, h.buffer_length);
    }

    // The writer's own account: pieces of at most a piece's size, all the
    // bytes once, and never more over any stretch than the cable's budget.
    std::vector<alsa_backend::PacedPiece> went = pieces();
    ASSERT_FALSE(went.empty());
    uint64_t sum = 0;
    for (const alsa_backend::PacedPiece& p : went) {
        EXPECT_LE(p.bytes, alsa_backend::cable_piece);
        sum += p.bytes;
    }
    EXPECT_EQ(sum, total);
    for (size_t i = 0; i < went.size(); ++i) {
        int64_t bytes = 0;
        for (size_t j = i; j < went.size(); ++j) {
            bytes += went[j].bytes;
            ASSERT_LE(bytes, budget(went[i].ns, went[j].ns)) << "pieces " << i << " to " << j;
        }
    }
    // The peer's: by each instant it read something, no more than the
    // budget from the first piece's write; notes and dumps in order.
    std::vector<Got> got = peer.got();
    int64_t heard = 0;
    std::vector<uint8_t> stream;  // the system exclusive bytes heard, with a 0xFF for each note
    std::vector<uint8_t> sent;
    for (int i = 0; i < 2; ++i) {
        sent.push_back(0xFF);
        sent.insert(sent.end(), dumps[size_t(i)].begin(), dumps[size_t(i)].end());
    }
    sent.push_back(0xFF);
    std::vector<int> keys;
    for (const Got& e : got) {
        heard += int64_t(e.bytes.size());
        EXPECT_LE(heard, budget(went.front().ns, e.ns));
        if (e.key >= 0) {
            keys.push_back(e.key);
            stream.push_back(0xFF);
        } else {
            stream.insert(stream.end(), e.bytes.begin(), e.bytes.end());
        }
    }
    EXPECT_EQ(keys, (std::vector<int>{60, 61, 62}));
    EXPECT_TRUE(stream == sent) << "the dumps and the notes around them did not arrive whole and in order";
    for (MIDIHDR& h : headers) EXPECT_EQ(midiOutUnprepareHeader(out, &h, sizeof h), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
}

TEST_F(AlsaLongSend, ClosingMidDumpToAHardwarePortHandsItBackFailedWithItsCount) {
    using namespace cable;
    Pacing pacing;
    Peer peer;
    ASSERT_TRUE(peer.open());
    midi_devices_refresh();
    unsigned to = alsa_through::device_like(false, "zindo-cable:sink");
    ASSERT_LT(to, midiOutGetNumDevs());
    HMIDIOUT out = nullptr;
    ASSERT_EQ(midiOutOpen(&out, to, gone::nothing, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    std::vector<uint8_t> dump = gone::dump_of(65536, 3);
    MIDIHDR header{};
    header.data = reinterpret_cast<char*>(dump.data());
    header.buffer_length = uint32_t(dump.size());
    ASSERT_EQ(midiOutPrepareHeader(out, &header, sizeof header), MMSYSERR_NOERROR);
    ASSERT_EQ(midiOutLongMsg(out, &header, sizeof header), MMSYSERR_NOERROR);
    ASSERT_EQ(midiOutShortMsg(out, 0x403C90u), MMSYSERR_NOERROR);  // behind the dump
    ASSERT_TRUE(gone::wait_until([&] { return peer.sysex_bytes() > 0; }, 30)) << "the peer heard nothing";

    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
    ASSERT_TRUE(gone::done(header)) << "the close returned with the dump still out";
    EXPECT_NE(header.flags & MHDR_FAILED, 0u);
    EXPECT_GT(header.bytes_recorded, 0u);
    EXPECT_LT(header.bytes_recorded, header.buffer_length);
    uint64_t went = 0;
    for (const alsa_backend::PacedPiece& p : pieces()) went += p.bytes;
    EXPECT_EQ(header.bytes_recorded, went) << "the count is not what the writer wrote";
    // What the peer heard: the dump's first bytes as counted, then the note.
    ASSERT_TRUE(gone::wait_until([&] { return peer.notes() > 0; }, 30)) << "the note behind the dump was lost";
    std::vector<Got> got = peer.got();
    std::vector<uint8_t> bytes;
    for (const Got& e : got)
        if (e.key < 0) bytes.insert(bytes.end(), e.bytes.begin(), e.bytes.end());
    EXPECT_EQ(bytes.size(), size_t(went));
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), dump.begin()));
    EXPECT_EQ(got.back().key, 60);
}
