// The device layer on its own: the virtual loopback as a driver (stamps,
// system exclusive cut into the added buffers, reset, completion), the choice
// of backends by ZINDO_MIDI, and what the layer hands a backend.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/losses.h"
#include "devices/midi_backend.h"
#include "devices/midi_device.h"
#include "tests/support/byte_cases.h"
#include "tests/support/midi_fake.h"

namespace {

// Devices are driven through the midiIn and midiOut calls, and what the callbacks bring back is
// checked. They come from the virtual loopback picked by ZINDO_MIDI, from a fake backend whose
// traffic the test injects, or from the plug table, whose device list the test edits. That choice
// belongs to the whole process, so a test makes it, usually refreshes the list, and undoes it at
// the end. Callbacks may run on other threads, so record writes to a locked list, which the tests
// wait on by count and then read as copies. Input buffers are prepared, added and started in that
// order, and reset and unprepared before the close.
struct CallbackEvent {
    MidiHandle* handle;
    unsigned msg;
    uintptr_t param1, param2;
    uint32_t bytes_recorded;
};

// Guards events, which callbacks append to while the test thread counts and copies.
std::mutex lock;
std::condition_variable changed;
// A fixture test starts with this list empty and it only grows from there, so the counts and
// indexes used below run from the start of the test, not from the last wait.
std::vector<CallbackEvent> events;

// The byte count is copied during the callback because a header can be used again: headers[1]
// below first comes back with 128 bytes and later, from the reset, with 0. Only MIM_LONGDATA has
// its param1 read as a header here; for MIM_DATA it is the packed message, and following it as a
// pointer would read a wild address.
void record(MidiHandle* h, unsigned msg, uintptr_t, uintptr_t p1, uintptr_t p2) {
    std::lock_guard<std::mutex> hold(lock);
    uint32_t recorded = msg == MIM_LONGDATA ? reinterpret_cast<MIDIHDR*>(p1)->bytes_recorded : 0;
    events.push_back(CallbackEvent{h, msg, p1, p2, recorded});
    changed.notify_all();
}

// Returns copies in order of arrival, so a test can index them without holding the lock while
// further callbacks come in.
std::vector<CallbackEvent> of_kind(unsigned msg) {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<CallbackEvent> found;
    for (const CallbackEvent& e : events)
        if (e.msg == msg) found.push_back(e);
    return found;
}

// Waits up to ten seconds for at least n events of the kind since the list was cleared; a second
// send therefore waits for 2, not 1. The count is taken before the first sleep too, so an event
// that came early is not missed. More than n also passes, which is why exact numbers are checked
// separately with of_kind.
bool wait_for_count(unsigned msg, size_t n) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(10), [&] {
        size_t k = 0;
        for (const CallbackEvent& e : events) k += e.msg == msg;
        return k >= n;
    });
}

class DeviceLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> hold(lock);
        events.clear();
    }
    // The variable goes before the refresh, so that the list is built again without the narrowing
    // and the next test finds the default devices. googletest runs this even when an ASSERT has
    // left the test early.
    void TearDown() override {
        unsetenv("ZINDO_MIDI");
        midi_devices_refresh();
    }

    // The position in the result is the device number, since the numbers are walked from 0 up.
    static std::vector<std::string> input_names() {
        std::vector<std::string> names;
        for (unsigned d = 0; d < midiInGetNumDevs(); ++d) {
            MIDIINCAPS caps;
            EXPECT_EQ(midiInGetDevCapsA(d, &caps, sizeof caps), MMSYSERR_NOERROR);
            names.push_back(caps.product_name);
        }
        return names;
    }
};

TEST_F(DeviceLayerTest, ZindoMidiNarrowsTheBackendsAndTheLoopbackComesLast) {
    // The blanks and the capital are deliberate: the name has to match without regard to either.
    setenv("ZINDO_MIDI", " Virtual ", 1);
    midi_devices_refresh();
    EXPECT_EQ(input_names(), std::vector<std::string>{"Zindo virtual in"});
    MIDIOUTCAPS caps;
    ASSERT_EQ(midiOutGetNumDevs(), 1u);
    EXPECT_EQ(midiOutGetDevCapsA(0, &caps, sizeof caps), MMSYSERR_NOERROR);
    EXPECT_STREQ(caps.product_name, "Zindo virtual out");
    // With one output the only valid number is 0, so 1 is the first that must be refused.
    EXPECT_EQ(midiOutGetDevCapsA(1, &caps, sizeof caps), MMSYSERR_BADDEVICEID);

    setenv("ZINDO_MIDI", "alsa,jack", 1);
    midi_devices_refresh();
    // How many ALSA or JACK inputs there are depends on the machine, so only the absence of the
    // loopback is checked, and an empty list passes.
    for (const std::string& n : input_names()) EXPECT_NE(n, "Zindo virtual in");

    unsetenv("ZINDO_MIDI");
    midi_devices_refresh();
    // Stops the test here if the list is empty, because back() on an empty vector is undefined.
    ASSERT_FALSE(input_names().empty());
    EXPECT_EQ(input_names().back(), "Zindo virtual in");
}

TEST_F(DeviceLayerTest, TheLoopbackBehavesAsADriver) {
    setenv("ZINDO_MIDI", "virtual", 1);
    midi_devices_refresh();
    HMIDIIN in = nullptr;
    HMIDIOUT out = nullptr;
    ASSERT_EQ(midiInOpen(&in, 0, record, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    ASSERT_EQ(midiOutOpen(&out, 0, record, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);

    MIDIHDR headers[4];
    char data[4][128];
    for (int i = 0; i < 4; ++i) {
        headers[i] = MIDIHDR{};
        headers[i].data = data[i];
        headers[i].buffer_length = 128;
        // Adding comes before preparing on purpose, to see it refused; the same call succeeds two
        // lines on, once the header is prepared.
        EXPECT_EQ(midiInAddBuffer(in, &headers[i], sizeof(MIDIHDR)), MIDIERR_UNPREPARED);
        ASSERT_EQ(midiInPrepareHeader(in, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(midiInAddBuffer(in, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    }
    // The header is now queued in the input, which may still write to it, so it cannot be
    // unprepared until it has come back.
    EXPECT_EQ(midiInUnprepareHeader(in, &headers[0], sizeof(MIDIHDR)), MIDIERR_STILLPLAYING);

    ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutShortMsg(out, 0x643D90), MMSYSERR_NOERROR);
    ASSERT_TRUE(wait_for_count(MIM_DATA, 1));
    std::vector<CallbackEvent> data_events = of_kind(MIM_DATA);
    EXPECT_EQ(data_events.size(), 1u);
    EXPECT_EQ(data_events[0].handle, in);
    // The status is the lowest byte and the data follow upwards: 0x643D90 is 90 3D 64.
    EXPECT_EQ(data_events[0].param1, 0x643D90u);
    EXPECT_LT(data_events[0].param2, 5000u);   // milliseconds since midiInStart

    // 300 bytes do not fit in two buffers of 128, so the message spreads over three of the four:
    // 128 + 128 + 44. The fourth stays queued for the steps below.
    std::vector<uint8_t> message(300, 0x05);
    message.front() = 0xF0;
    message.back() = 0xF7;
    MIDIHDR long_header{};
    long_header.data = reinterpret_cast<char*>(message.data());
    long_header.buffer_length = 300;
    EXPECT_EQ(midiOutLongMsg(out, &long_header, sizeof long_header), MIDIERR_UNPREPARED);
    ASSERT_EQ(midiOutPrepareHeader(out, &long_header, sizeof long_header), MMSYSERR_NOERROR);
    ASSERT_EQ(midiOutLongMsg(out, &long_header, sizeof long_header), MMSYSERR_NOERROR);
    ASSERT_TRUE(wait_for_count(MOM_DONE, 1));
    std::vector<CallbackEvent> filled = of_kind(MIM_LONGDATA);
    // Only MOM_DONE was waited for, so this count holds only if the loopback delivers to the input
    // before it completes the send. Reversing that order in the loopback would make this check
    // fail from time to time.
    ASSERT_EQ(filled.size(), 3u);   // all delivered before the send was done
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(filled[size_t(i)].param1, uintptr_t(&headers[i])) << "in the order added";
        EXPECT_EQ(filled[size_t(i)].bytes_recorded, i < 2 ? 128u : 44u);
    }
    // The first two buffers took bytes 0 to 255, so the third must hold bytes 256 to 299, the
    // closing F7 included.
    EXPECT_EQ(std::string(data[2], 44), std::string(reinterpret_cast<char*>(&message[256]), 44));
    EXPECT_EQ(of_kind(MOM_DONE)[0].param1, uintptr_t(&long_header));
    EXPECT_EQ(midiOutUnprepareHeader(out, &long_header, sizeof long_header), MMSYSERR_NOERROR);

    // With one buffer left a longer message is lost whole, with MIM_LONGERROR:
    // never handed over with its end missing.
    ASSERT_EQ(midiOutPrepareHeader(out, &long_header, sizeof long_header), MMSYSERR_NOERROR);
    // Only headers[3] is queued now, with room for 128 of the 300 bytes.
    ASSERT_EQ(midiOutLongMsg(out, &long_header, sizeof long_header), MMSYSERR_NOERROR);
    ASSERT_TRUE(wait_for_count(MOM_DONE, 2));
    // Still the three from the first send: a partial delivery would make it four. The buffer that
    // was too small remains queued, as the count of 1 held shows.
    EXPECT_EQ(of_kind(MIM_LONGDATA).size(), 3u);
    EXPECT_EQ(of_kind(MIM_LONGERROR).size(), 1u);
    EXPECT_EQ(midi_in_buffers_held(in), 1);

    // The reset hands back every held buffer, empty, before it returns.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(midiInAddBuffer(in, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    // Three buffers are queued at this point, headers[3], then headers[0] and headers[1], so the
    // close is refused and the input stays open for the reset.
    EXPECT_EQ(midiInClose(in), MIDIERR_STILLPLAYING);
    ASSERT_EQ(midiInReset(in), MMSYSERR_NOERROR);
    filled = of_kind(MIM_LONGDATA);
    // Three filled earlier plus three handed back now. They come in queue order, so index 3 is
    // headers[3], 4 is headers[0] and 5 is headers[1]. There is no wait before the count, as the
    // callbacks must have run by the time the reset returns.
    ASSERT_EQ(filled.size(), 6u);
    EXPECT_EQ(filled[3].param1, uintptr_t(&headers[3]));
    EXPECT_EQ(filled[3].bytes_recorded, 0u);
    EXPECT_EQ(filled[5].param1, uintptr_t(&headers[1]));

    EXPECT_EQ(midiOutUnprepareHeader(out, &long_header, sizeof long_header), MMSYSERR_NOERROR);
    for (MIDIHDR& h : headers) EXPECT_EQ(midiInUnprepareHeader(in, &h, sizeof h), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInStop(in), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
}

TEST_F(DeviceLayerTest, BackendsGetWholeMessagesUnderRunningStatus) {
    fake_midi_install({}, {"Out"});
    HMIDIOUT out = nullptr;
    ASSERT_EQ(midiOutOpen(&out, 0, record, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    // Bytes go from the lowest up, so 0x6440 is data 40 64 with no status and takes the 90 before
    // it. F8 leaves that status alone, but F1 ends it: 0x6442 then has nothing to complete it and
    // reaches the backend with no bytes, though the call still succeeds. C0 takes one data byte,
    // so 0x13 alone becomes C0 13.
    for (uint32_t word : {0x643C90u, 0x6440u, 0xF8u, 0x6441u, 0x05F1u, 0x6442u, 0x12C0u, 0x13u})
        EXPECT_EQ(midiOutShortMsg(out, word), MMSYSERR_NOERROR);
    std::vector<std::vector<uint8_t>> expected = {
        {0x90, 0x3C, 0x64}, {0x90, 0x40, 0x64}, {0xF8}, {0x90, 0x41, 0x64},
        {0xF1, 0x05},       {},   // system common ends running status
        {0xC0, 0x12},       {0xC0, 0x13}};
    std::vector<FakeSend> sends = fake_sends();
    ASSERT_EQ(sends.size(), expected.size());
    for (size_t i = 0; i < sends.size(); ++i) EXPECT_EQ(sends[i].bytes, expected[i]) << i;
    // The word arrives as the program gave it, without a status, while the bytes beside it are
    // completed to 90 40 64. A backend can use either form.
    EXPECT_EQ(sends[1].word, 0x6440u);
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
    fake_midi_remove();
}

// Running status on a line, as the backend gets it in `word`: a repeated
// channel status is left out; real time between leaves it alone (MIDI 1.0);
// system common and a system exclusive end it; each output keeps its own.
TEST_F(DeviceLayerTest, RunningStatusOnALineFollowsMidiOne) {
    struct Send {
        int output;  // 0 or 1; -1: a system exclusive to output 0
        uint32_t word;
        // Leaving out the status moves the data down one byte: 0x644090 (90 40 64) becomes 0x6440
        // (40 64). A data byte of zero is still sent, so 0x004090 becomes 0x0040.
        uint32_t wire;  // as the backend gets it
    };
    struct Case {
        const char* name;
        std::vector<Send> sends;
    };
    const Case cases[] = {
        {"notes", {{0, 0x643C90, 0x643C90}, {0, 0x644090, 0x6440}, {0, 0x004090, 0x0040}}},
        {"another status", {{0, 0x643C90, 0x643C90}, {0, 0x403C80, 0x403C80}, {0, 0x643C90, 0x643C90}}},
        {"notes with clocks between",
         {{0, 0x643C90, 0x643C90},
          {0, 0xF8, 0xF8},
          {0, 0x644090, 0x6440},
          {0, 0xFE, 0xFE},
          {0, 0xFA, 0xFA},
          {0, 0x644190, 0x6441}}},
        {"a system common between",
         {{0, 0x643C90, 0x643C90}, {0, 0x05F1, 0x05F1}, {0, 0x644090, 0x644090}, {0, 0x644190, 0x644190}}},
        {"a system exclusive between",
         {{0, 0x643C90, 0x643C90}, {-1, 0, 0}, {0, 0x644090, 0x644090}, {0, 0x644190, 0x6441}}},
        {"two outputs, each its own",
         {{0, 0x643C90, 0x643C90},
          {1, 0x643C90, 0x643C90},
          {0, 0x644090, 0x6440},
          {1, 0x644091, 0x644091},
          {1, 0x644191, 0x6441},
          {0, 0x644190, 0x6441}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Installed and opened afresh for each case, so the first message of a case goes out with
        // its status whatever the case before it sent.
        fake_midi_install({}, {"A", "B"});
        HMIDIOUT out[2] = {};
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(midiOutOpen(&out[i], unsigned(i), record, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
            // Has to be asked for on each output handle; the other one is not affected by it.
            midi_out_running_status(out[i], true);
        }
        // Always sent from output 0, and prepared in every case although only one of them sends
        // it.
        uint8_t dump[] = {0xF0, 0x7D, 0x01, 0xF7};
        MIDIHDR h{};
        h.data = reinterpret_cast<char*>(dump);
        h.buffer_length = sizeof dump;
        ASSERT_EQ(midiOutPrepareHeader(out[0], &h, sizeof h), MMSYSERR_NOERROR);
        std::vector<uint32_t> wanted;
        for (const Send& s : c.sends) {
            if (s.output < 0) {
                ASSERT_EQ(midiOutLongMsg(out[0], &h, sizeof h), MMSYSERR_NOERROR);
                continue;
            }
            ASSERT_EQ(midiOutShortMsg(out[s.output], s.word), MMSYSERR_NOERROR);
            wanted.push_back(s.wire);
        }
        std::vector<uint32_t> got;
        // The system exclusive is left out here just as it was left out of wanted. It shows only
        // in its effect on the short message after it.
        for (const FakeSend& f : fake_sends())
            if (!f.is_long) got.push_back(f.word);
        EXPECT_EQ(got, wanted);
        for (HMIDIOUT o : out) EXPECT_EQ(midiOutClose(o), MMSYSERR_NOERROR);
        fake_midi_remove();
    }
}

}  // namespace

namespace {

std::atomic<bool> input_stopped{false};
std::atomic<int> after_stop{0};
std::atomic<int> delivered_count{0};

// The flag is read while the delivery is going on. Since the test raises it only after midiInStop
// has returned, a delivery that sees it raised has outlived the stop.
void count_data(MidiHandle*, unsigned msg, uintptr_t, uintptr_t, uintptr_t) {
    if (msg != MIM_DATA) return;
    if (input_stopped.load()) after_stop.fetch_add(1);
    delivered_count.fetch_add(1);
}

// A backend thread delivering as fast as it can while the input is stopped and
// started again and again: once midiInStop has returned nothing is delivered
// (delivery takes no lock; the stop waits for the one under way).
TEST(DeviceLayerDelivery, NothingArrivesOnceStopHasReturned) {
    fake_midi_install({"In"}, {});
    midi_devices_refresh();
    HMIDIIN in = nullptr;
    ASSERT_EQ(midiInOpen(&in, 0, count_data, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    std::atomic<bool> done{false};
    std::thread backend([&] {
        while (!done.load()) fake_inject_short(0, 0x403C90, 1);
    });
    for (int round = 0; round < 200; ++round) {
        // Lowered before the start: if it were still up, the first deliveries of the new round
        // would be counted as late.
        input_stopped.store(false);
        ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_EQ(midiInStop(in), MMSYSERR_NOERROR);
        // Raised only after the stop has returned, because deliveries during the call are allowed.
        // The pause that follows gives a late one time to show itself.
        input_stopped.store(true);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    done.store(true);
    // Joined before the counts are read and the input closed, so that nothing is being injected
    // during either.
    backend.join();
    EXPECT_EQ(after_stop.load(), 0);
    // Without this the test would also pass if nothing had ever been delivered.
    EXPECT_GT(delivered_count.load(), 0);
    EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
    fake_midi_remove();
}

TEST_F(DeviceLayerTest, HostErrorTextsReachBothErrorTextQueries) {
    static const char gone[] = "the sequencer said no.";
    MMRESULT code = midi_host_error(gone);
    ASSERT_NE(code, MMSYSERR_ERROR);
    EXPECT_EQ(midi_host_error(gone), code) << "the same words, the same code";
    char out[256], in[256];
    EXPECT_EQ(midiOutGetErrorTextA(code, out, sizeof out), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInGetErrorTextA(code, in, sizeof in), MMSYSERR_NOERROR);
    EXPECT_STREQ(out, gone);
    EXPECT_STREQ(in, gone);
    // A number for which no text was registered must give an error, not somebody else's words.
    EXPECT_EQ(midiOutGetErrorTextA(code + 1000, out, sizeof out), MMSYSERR_BADERRNUM);
}

TEST_F(DeviceLayerTest, ASysexWithTooFewBuffersIsLostWholeAndCounted) {
    fake_midi_install({"In"}, {});
    midi_devices_refresh();
    HMIDIIN in = nullptr;
    ASSERT_EQ(midiInOpen(&in, 0, record, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    MIDIHDR headers[2] = {};
    char data[2][128];
    for (int i = 0; i < 2; ++i) {
        headers[i].data = data[i];
        headers[i].buffer_length = 128;
        ASSERT_EQ(midiInPrepareHeader(in, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(midiInAddBuffer(in, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);
    // The loss counts run on for the whole process, so only the difference from here says what
    // this message cost.
    LossCounts before = loss_counts();
    std::vector<uint8_t> message(300, 0x11);
    message.front() = 0xF0;
    message.back() = 0xF7;
    // The message needs three buffers of 128 and two are queued. Nothing waits after the
    // injection, so the checks below rely on the callbacks having run before it returns.
    ASSERT_TRUE(fake_inject_sysex(0, message));
    EXPECT_EQ(of_kind(MIM_LONGDATA).size(), 0u) << "no part of it handed over";
    EXPECT_EQ(of_kind(MIM_LONGERROR).size(), 1u);
    EXPECT_EQ(loss_counts().since(before).n[size_t(LossKind::sysex_no_room)], 1u);
    EXPECT_EQ(midi_in_buffers_held(in), 2) << "the buffers it filled are the input's again";
    // A message that fits still comes whole.
    ASSERT_TRUE(fake_inject_sysex(0, std::vector<uint8_t>{0xF0, 0x7D, 0xF7}));
    // Counted before the reset, which hands back the buffer still queued as one more MIM_LONGDATA.
    EXPECT_EQ(of_kind(MIM_LONGDATA).size(), 1u);
    ASSERT_EQ(midiInReset(in), MMSYSERR_NOERROR);
    for (MIDIHDR& h : headers) EXPECT_EQ(midiInUnprepareHeader(in, &h, sizeof h), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
    fake_midi_remove();
}

std::vector<std::string> notices_heard;
void hear(const char* text) { notices_heard.push_back(text); }

TEST_F(DeviceLayerTest, NamesFromServersShowNoControlCharactersAndUnknownBackendsAreNamed) {
    fake_midi_install({"Evil\x1b[2J\x07 In"}, {"Del\x7f Out"});
    midi_devices_refresh();
    MIDIINCAPS in_caps;
    MIDIOUTCAPS out_caps;
    ASSERT_EQ(midiInGetDevCapsA(0, &in_caps, sizeof in_caps), MMSYSERR_NOERROR);
    ASSERT_EQ(midiOutGetDevCapsA(0, &out_caps, sizeof out_caps), MMSYSERR_NOERROR);
    // Each control byte, 1B, 07 and 7F, turns into one question mark. The printable rest of the
    // escape sequence stays, so the name keeps its length.
    EXPECT_STREQ(in_caps.product_name, "Evil?[2J? In");
    EXPECT_STREQ(out_caps.product_name, "Del? Out");
    fake_midi_remove();

    notices_heard.clear();
    midi_device_set_notice_hook(hear);
    // One known name among two unknown ones: the notice must list the unknown in the order
    // written, and the known one must still narrow the devices, as the last check shows.
    setenv("ZINDO_MIDI", "virtual, jak,midi", 1);
    midi_devices_refresh();
    midi_devices_refresh();  // said once a program
    midi_device_set_notice_hook(nullptr);
    ASSERT_EQ(notices_heard.size(), 1u);
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    // The list of backends that follows is left open but for virtual.
    EXPECT_EQ(notices_heard[0].rfind(
                  "ZINDO_MIDI names \"jak\", \"midi\", which are not MIDI backends; the backends are ", 0),
              0u)
        << notices_heard[0];
    EXPECT_NE(notices_heard[0].find("virtual"), std::string::npos);
    EXPECT_EQ(input_names(), std::vector<std::string>{"Zindo virtual in"});
}

}  // namespace

namespace {

std::atomic<int> errors_seen{0};
std::atomic<bool> error_on_realtime_thread{false};
// Each thread has its own copy, and only the injecting thread sets it. The callback can therefore
// tell whether it runs on that thread without comparing thread ids.
thread_local bool on_realtime_thread = false;

void count_errors(MidiHandle*, unsigned msg, uintptr_t, uintptr_t, uintptr_t) {
    if (msg != MIM_ERROR && msg != MIM_LONGERROR) return;
    // Stored before the count goes up, so when the test has seen three errors the verdict on all
    // three is already in.
    if (on_realtime_thread) error_on_realtime_thread.store(true);
    errors_seen.fetch_add(1);
}

void no_words(const char*) {}

// An error raised on a real-time backend thread (JACK's process callback) is
// not handed to the callback there, whose Warning might wait on the console:
// it is counted and delivered by the layer's notice thread.
TEST(DeviceLayerDelivery, ErrorsOfARealTimeThreadAreDeliveredByAnother) {
    fake_midi_install({"In"}, {});
    midi_devices_refresh();
    midi_device_set_notice_hook(no_words);
    HMIDIIN in = nullptr;
    ASSERT_EQ(midiInOpen(&in, 0, count_errors, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);
    std::thread realtime([] {
        on_realtime_thread = true;
        midi_backend_realtime_thread();
        fake_inject_error(0);
        fake_inject_long_error(0);
        fake_inject_long_error(0);
    });
    realtime.join();
    // Polls for about a second at the least, since the errors arrive on a thread the test cannot
    // join. All three must come through singly: two long errors in a row are not merged into one.
    for (int i = 0; i < 500 && errors_seen.load() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(errors_seen.load(), 3);
    EXPECT_FALSE(error_on_realtime_thread.load());
    EXPECT_EQ(midiInStop(in), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
    midi_device_set_notice_hook(nullptr);
    fake_midi_remove();
}

// A backend whose devices change between refreshes, and that counts the
// notice thread's calls after a graph notice.
namespace plug {
// Has no lock, so the test changes it only between refreshes, from its own thread. The functions
// below index it unchecked and count on being asked for numbers under count().
std::vector<std::string> names;  // the inputs (and outputs) listed now
std::atomic<int> graph_calls{0};
std::atomic<int> retries_left{0};
std::atomic<bool> called_on_caller{false};
thread_local bool caller = false;

int refresh() { return 1; }
unsigned count() { return unsigned(names.size()); }
MMRESULT in_caps(unsigned i, MIDIINCAPS* c) {
    std::snprintf(c->product_name, sizeof c->product_name, "%s", names[i].c_str());
    return MMSYSERR_NOERROR;
}
MMRESULT out_caps(unsigned i, MIDIOUTCAPS* c) {
    std::snprintf(c->product_name, sizeof c->product_name, "%s", names[i].c_str());
    return MMSYSERR_NOERROR;
}
MMRESULT open(unsigned, MidiHandle*, void** port) {
    *port = &graph_calls;
    return MMSYSERR_NOERROR;
}
MMRESULT ok(void*) { return MMSYSERR_NOERROR; }
MMRESULT send_short(void*, uint32_t, const uint8_t*, int) { return MMSYSERR_NOERROR; }
MMRESULT send_long(void*, MIDIHDR*) { return MMSYSERR_NOERROR; }
// fetch_sub gives the value before the subtraction. With retries_left at 2 the calls see 2, 1 and
// 0 and return 1, 1 and 0, so there are three calls: the first and two retries.
int graph_changed() {
    if (caller) called_on_caller = true;
    graph_calls.fetch_add(1);
    return retries_left.fetch_sub(1) > 0 ? 1 : 0;
}
// The fields are filled by position, so their order must match that of MidiBackend. Inputs and
// outputs share count and open, which is why one list of names serves both.
MidiBackend table() {
    MidiBackend b = {"plug", 0,  refresh, count, count,      in_caps,   out_caps, open,
                     ok,     ok, ok,      open,  send_short, send_long, ok,       nullptr};
    b.graph_changed = graph_changed;
    return b;
}
const MidiBackend backend = table();

// A device that has gone still counts in midiInGetNumDevs and still gives its name, so its place
// in this list is kept and only the mark tells it apart.
std::vector<std::string> listed() {
    std::vector<std::string> shown;
    for (unsigned d = 0; d < midiInGetNumDevs(); ++d) {
        MIDIINCAPS caps;
        midiInGetDevCapsA(d, &caps, sizeof caps);
        shown.push_back(std::string(caps.product_name) + (midi_in_device_present(d) ? "" : " (gone)"));
    }
    return shown;
}
}  // namespace plug

// Each step is what the backend lists at one refresh; each result the
// layer's numbered list after it. A number never moves to another device.
TEST(DeviceNumbering, ANumberStaysWithItsDeviceAcrossRefreshes) {
    // The steps build on one another and cannot be reordered. In the fourth, C and one A take back
    // numbers 2 and 0, and the second A, finding no free number of its name, gets 3. In the fifth
    // a single A is left and it keeps 0, so 3 is the one marked gone.
    struct Step {
        std::vector<std::string> listed;
        std::vector<std::string> numbered;
    } steps[] = {
        {{"A", "B"}, {"A", "B"}},
        {{"B", "C"}, {"A (gone)", "B", "C"}},  // a newcomer takes the next free number
        {{"C", "A"}, {"A", "B (gone)", "C"}},  // back under its name, wherever listed
        {{"A", "A", "C"}, {"A", "B (gone)", "C", "A"}},  // a second of one name: a number of its own
        {{"A"}, {"A", "B (gone)", "C (gone)", "A (gone)"}},  // the first of the name keeps the first number
        {{}, {"A (gone)", "B (gone)", "C (gone)", "A (gone)"}},
    };
    midi_backend_override(&plug::backend);
    for (const Step& step : steps) {
        plug::names = step.listed;
        midi_devices_refresh();
        EXPECT_EQ(plug::listed(), step.numbered);
    }
    // A gone device keeps its name and cannot be opened.
    HMIDIIN in = nullptr;
    EXPECT_EQ(midiInOpen(&in, 1, record, 0, CALLBACK_FUNCTION), MIDIERR_NODEVICE);
    plug::names = {"B"};
    midi_devices_refresh();
    // B is now the backend's first and only device, yet it opens as number 1, the number it was
    // given in the first step.
    ASSERT_EQ(midiInOpen(&in, 1, record, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
    // A backend installed again numbers from 0 again.
    midi_backend_override(&plug::backend);
    // C held number 2 before the backend was installed again and must be number 0 now.
    plug::names = {"C"};
    midi_devices_refresh();
    EXPECT_EQ(plug::listed(), (std::vector<std::string>{"C"}));
    midi_backend_override(nullptr);
    midi_devices_refresh();
}

// A backend's graph notice, from any thread, is answered on the notice
// thread; a backend that asks to be called again is, until it stops asking.
TEST(DeviceNumbering, GraphNoticesAreHandledOnTheNoticeThreadWithRetries) {
    midi_backend_override(&plug::backend);
    plug::names = {"A"};
    midi_devices_refresh();
    midi_device_set_notice_hook([](const char*) {});
    plug::graph_calls = 0;
    plug::retries_left = 2;
    std::thread notifier([] {
        // Set on the notifying thread alone, so graph_changed finds it raised only if it is called
        // straight from the notice.
        plug::caller = true;
        midi_backend_graph_changed(&plug::backend);
    });
    notifier.join();
    for (int i = 0; i < 1000 && plug::graph_calls.load() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above ends at the third call, so a backend asked once too often would show up only
    // during this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // no fourth call follows
    EXPECT_EQ(plug::graph_calls.load(), 3);
    EXPECT_FALSE(plug::called_on_caller.load());
    midi_device_set_notice_hook(nullptr);
    midi_backend_override(nullptr);
    midi_devices_refresh();
}

}  // namespace

namespace {

byte_cases::Heard heard;

// Hears messages and gives every buffer back at once.
void hear_bytes(MidiHandle* h, unsigned msg, uintptr_t, uintptr_t p1, uintptr_t) {
    if (msg == MIM_DATA) heard.word(uint32_t(p1));
    if (msg != MIM_LONGDATA) return;
    MIDIHDR* b = reinterpret_cast<MIDIHDR*>(p1);
    heard.buffer(reinterpret_cast<const uint8_t*>(b->data), b->bytes_recorded);
    // Given back last, because the layer may fill it again from then on. An empty buffer comes
    // from the reset and is kept: adding it again would leave it queued, and the unprepare in
    // ~BufferedInput would be refused.
    if (b->bytes_recorded != 0) midiInAddBuffer(h, b, sizeof *b);
}

// An input with n buffers of size bytes.
struct BufferedInput {
    HMIDIIN in = nullptr;
    std::vector<std::vector<char>> data;
    // Sized once in the constructor and never grown. The layer is handed the addresses of these
    // headers, so a vector that moved its elements would leave it with dangling pointers.
    std::vector<MIDIHDR> headers;
    BufferedInput(unsigned device, int n, uint32_t size) : data(size_t(n)), headers(size_t(n)) {
        EXPECT_EQ(midiInOpen(&in, device, hear_bytes, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
        for (int i = 0; i < n; ++i) {
            data[size_t(i)].resize(size);
            headers[size_t(i)] = MIDIHDR{};
            headers[size_t(i)].data = data[size_t(i)].data();
            headers[size_t(i)].buffer_length = size;
            EXPECT_EQ(midiInPrepareHeader(in, &headers[size_t(i)], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
            EXPECT_EQ(midiInAddBuffer(in, &headers[size_t(i)], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        }
        EXPECT_EQ(midiInStart(in), MMSYSERR_NOERROR);
    }
    // The reset comes first, as queued buffers can neither be unprepared nor let the input close.
    // The checks are EXPECT because the ASSERT macros return from the function, which a
    // constructor or destructor does not allow.
    ~BufferedInput() {
        EXPECT_EQ(midiInReset(in), MMSYSERR_NOERROR);
        for (MIDIHDR& h : headers) EXPECT_EQ(midiInUnprepareHeader(in, &h, sizeof h), MMSYSERR_NOERROR);
        EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
    }
};

TEST_F(DeviceLayerTest, TheByteCasesGiveTheirMessagesThroughTheFakeBackend) {
    fake_midi_install({"In"}, {});
    midi_devices_refresh();
    heard.clear();
    {
        BufferedInput input(0, 4, 64);
        for (const std::vector<uint8_t>& e : byte_cases::stream()) ASSERT_TRUE(fake_inject_bytes(0, e));
        // Read while the input is still open: its destructor resets it, and the buffers handed
        // back empty would also reach heard.
        EXPECT_EQ(heard.taken(), byte_cases::expected());
    }
    fake_midi_remove();
}

TEST_F(DeviceLayerTest, SysexOfAnySizeUpToTheLimitCrossesTheLoopbackByteForByte) {
    setenv("ZINDO_MIDI", "virtual", 1);
    midi_devices_refresh();
    ASSERT_EQ(midiInGetNumDevs(), 1u);
    heard.clear();
    {
        // Each buffer is as large as the longest system exclusive allowed, so a message fits in
        // one buffer and is heard in one piece.
        BufferedInput input(0, 2, midi_sysex_limit());
        HMIDIOUT out = nullptr;
        ASSERT_EQ(midiOutOpen(&out, 0, record, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
        const size_t sizes[] = {1000, 65536, 1u << 20};
        std::vector<std::vector<uint8_t>> sent;
        for (size_t n : sizes) sent.push_back(byte_cases::peer_sysex(n));
        // Created at full size, so that no header moves once its address has been given to the
        // output.
        std::vector<MIDIHDR> headers(sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            headers[i] = MIDIHDR{};
            headers[i].data = reinterpret_cast<char*>(sent[i].data());
            headers[i].buffer_length = uint32_t(sent[i].size());
            ASSERT_EQ(midiOutPrepareHeader(out, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
            ASSERT_EQ(midiOutLongMsg(out, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
            // The count includes the earlier sends, hence i + 1. Waiting inside the loop keeps one
            // message on its way at a time, so two buffers are enough for three messages.
            ASSERT_TRUE(wait_for_count(MOM_DONE, i + 1));
        }
        ASSERT_TRUE(heard.wait_for(sent.size()));
        // Declared after input and so released before it is destroyed; the reset in that
        // destructor calls hear_bytes again.
        std::lock_guard<std::mutex> hold(heard.lock);
        ASSERT_EQ(heard.sysexes.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(heard.sysexes[i] == sent[i]) << sizes[i] << " bytes";
        for (MIDIHDR& h : headers) EXPECT_EQ(midiOutUnprepareHeader(out, &h, sizeof h), MMSYSERR_NOERROR);
        EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
    }
}

}  // namespace
