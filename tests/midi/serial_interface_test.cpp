// The MIDIator driver against a fake port: the fake records every line change
// and byte, and decodes the RTS/DTR clocking the way the interface would, so
// that the writer tests can say which output each byte reached; it also plays
// scripted input (bytes and read failures) for the reader tests.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/text_win.h"
#include "midi/serial_interface.h"
#include "platform/timer.h"
#include "devices/midi_bytes.h"
#include "devices/midi_device.h"
#include "tests/support/case_names.h"
#include "tests/support/shut_down.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int read_failure = -1;

// What a fake port does and has seen. One per test; the fake port of the
// interface under test reaches it through the global pointer.
struct FakeState {
    std::mutex m;
    std::condition_variable changed;
    bool open_ok = true, get_ok = true, set_ok = true, timeouts_ok = true, close_ok = true;
    bool lines_ok = true, transmit_ok = true;
    bool gone = false;  // the line went away: transmits fail and the port is lost
    size_t stall_at = size_t(-1);  // the transmit of this byte (counted from 0) is held up
    int stall_ms = 0;
    int opens = 0, closes = 0, gets = 0, sets = 0, timeouts = 0;
    bool is_open = false;
    bool reader_woken = false;
    std::vector<std::string> lines;   // "RTS1", "DTR0", ... in order
    std::vector<std::string> events;  // lines, "TX", "DRAIN" in order
    std::vector<Clock::time_point> sent_at;
    // The interface's view: a shift register clocked on DTR's rising edges.
    bool rts = false, dtr = false;
    int shift = 0, clocked = 0, selected = -1;
    std::vector<std::pair<int, int>> sent;   // (output the interface had selected, byte)
    std::deque<int> input;                   // bytes, or read_failure
    int consumed = 0;
};

FakeState* fake = nullptr;

class FakePort : public SerialPort {
public:
    bool open(const char*) override {
        std::lock_guard<std::mutex> lock(fake->m);
        ++fake->opens;
        fake->is_open = fake->open_ok;
        lost_.store(false);
        return fake->open_ok;
    }
    bool get_state() override { return step(fake->gets, fake->get_ok); }
    bool set_state() override { return step(fake->sets, fake->set_ok); }
    bool set_timeouts() override { return step(fake->timeouts, fake->timeouts_ok); }
    bool close() override {
        std::lock_guard<std::mutex> lock(fake->m);
        ++fake->closes;
        fake->is_open = false;
        return fake->close_ok;
    }
    bool set_rts(bool on) override {
        std::lock_guard<std::mutex> lock(fake->m);
        fake->lines.push_back(on ? "RTS1" : "RTS0");
        fake->events.push_back(fake->lines.back());
        if (!fake->is_open || !fake->lines_ok) return false;
        fake->rts = on;
        return true;
    }
    bool set_dtr(bool on) override {
        std::lock_guard<std::mutex> lock(fake->m);
        fake->lines.push_back(on ? "DTR1" : "DTR0");
        fake->events.push_back(fake->lines.back());
        if (!fake->is_open || !fake->lines_ok) return false;
        if (on && !fake->dtr) {
            fake->shift = (fake->shift << 1 | int(fake->rts)) & 7;
            // Three bits with a leading 1 make a selection.
            if (++fake->clocked >= 3 && (fake->shift & 4) != 0) {
                fake->selected = fake->shift & 3;
                fake->clocked = 0;
            }
        }
        fake->dtr = on;
        return true;
    }
    bool transmit(uint8_t byte) override {
        size_t stall_ms = 0;
        {
            std::lock_guard<std::mutex> lock(fake->m);
            if (fake->sent.size() == fake->stall_at) stall_ms = size_t(fake->stall_ms);
        }
        if (stall_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
        std::lock_guard<std::mutex> lock(fake->m);
        if (fake->gone) lost_.store(true);
        if (!fake->is_open || !fake->transmit_ok || fake->gone) return false;
        fake->sent.emplace_back(fake->selected, byte);
        fake->sent_at.push_back(Clock::now());
        fake->events.push_back("TX");
        return true;
    }
    bool drain() override {
        std::lock_guard<std::mutex> lock(fake->m);
        fake->events.push_back("DRAIN");
        return fake->is_open;
    }
    void watch_path(const char*) override {}
    void wake_reader() override {
        std::lock_guard<std::mutex> lock(fake->m);
        fake->reader_woken = true;
        fake->changed.notify_all();
    }
    int read_byte(uint8_t* byte, int wait_ms) override {
        std::unique_lock<std::mutex> lock(fake->m);
        if (!fake->is_open) return -1;
        auto ready = [] { return !fake->input.empty() || fake->reader_woken; };
        if (wait_ms < 0)
            fake->changed.wait(lock, ready);
        else
            fake->changed.wait_for(lock, std::chrono::milliseconds(wait_ms), ready);
        fake->reader_woken = false;
        if (fake->input.empty()) return 0;
        int next = fake->input.front();
        fake->input.pop_front();
        ++fake->consumed;
        fake->changed.notify_all();
        if (next == read_failure) return -1;
        *byte = uint8_t(next);
        return 1;
    }
    bool is_open() const override {
        std::lock_guard<std::mutex> lock(fake->m);
        return fake->is_open;
    }

private:
    static bool step(int& count, bool ok) {
        std::lock_guard<std::mutex> lock(fake->m);
        ++count;
        return ok;
    }
};

SerialPort* make_fake_port() { return new FakePort; }

// Everything the interface reported, collected through an output hook.
std::mutex report_mutex;
std::string reported;

int capture(const char* text, int) {
    std::lock_guard<std::mutex> lock(report_mutex);
    reported += text;
    return 0;
}

// Deliveries of the input callback: short messages, and filled receive
// buffers (their bytes copied out at once, as the service would take them).
struct Delivery {
    unsigned msg;
    uintptr_t instance;
    uint32_t word;
    uint32_t stamp;
    std::vector<int> bytes;
    int64_t arrival_ns;  // what the device layer's midi_in_arrival_ns() said
};

std::mutex delivery_mutex;
std::condition_variable delivered;
std::vector<Delivery> deliveries;
bool wrong_handle = false;

void record_input(MidiHandle* handle, unsigned msg, uintptr_t instance, uintptr_t param1,
                  uintptr_t param2) {
    std::lock_guard<std::mutex> lock(delivery_mutex);
    if (handle != nullptr) wrong_handle = true;
    Delivery d{msg, instance, msg == MIM_DATA ? uint32_t(param1) : 0, uint32_t(param2), {}, midi_in_arrival_ns()};
    if (msg == MIM_LONGDATA) {
        auto* h = reinterpret_cast<MIDIHDR*>(param1);
        for (uint32_t i = 0; i < h->bytes_recorded; ++i) d.bytes.push_back(uint8_t(h->data[i]));
    }
    deliveries.push_back(d);
    delivered.notify_all();
}

int count_of(const std::string& text, const std::string& piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

using test_support::shut_down_within;

class SerialInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake = &state;
        reported.clear();
        deliveries.clear();
        wrong_handle = false;
        window.open(capture);
    }
    void TearDown() override {
        delete si;
        window.close();
        fake = nullptr;
    }

    SerialInterface* make(const char* name = "COM1") {
        si = new SerialInterface(name, record_input, &sink, make_fake_port);
        si->input_node = 7;
        return si;
    }
    // Everything reported so far; the interface is shut down first so that the
    // reader has said all it will.
    std::string reports() {
        delete si;
        si = nullptr;
        window.close();
        std::lock_guard<std::mutex> lock(report_mutex);
        return reported;
    }
    void feed(std::initializer_list<int> bytes) {
        std::lock_guard<std::mutex> lock(state.m);
        for (int b : bytes) state.input.push_back(b);
        state.changed.notify_all();
    }
    // Waits until n deliveries arrived (or the generous deadline passed).
    std::vector<Delivery> wait_for_deliveries(size_t n) {
        std::unique_lock<std::mutex> lock(delivery_mutex);
        delivered.wait_until(lock, Clock::now() + std::chrono::seconds(10),
                             [&] { return deliveries.size() >= n; });
        return deliveries;
    }
    void wait_until_consumed() {
        std::unique_lock<std::mutex> lock(state.m);
        state.changed.wait_until(lock, Clock::now() + std::chrono::seconds(10),
                                 [&] { return state.input.empty(); });
    }
    std::vector<int> words(const std::vector<Delivery>& d) {
        std::vector<int> w;
        for (const Delivery& x : d) w.push_back(int(x.word));
        return w;
    }

    FakeState state;
    text_win window;
    text_win* sink = &window;
    SerialInterface* si = nullptr;
};

// --- Writing -------------------------------------------------------------

struct WriteCase {
    const char* what;
    std::vector<std::pair<int, uint32_t>> writes;   // (output j, packed word)
    std::vector<std::pair<int, int>> sent;          // (output reached, byte)
    std::vector<const char*> warnings;
    int line_changes = -1;   // when it matters
};

class SerialWriteTest : public SerialInterfaceTest,
                        public ::testing::WithParamInterface<WriteCase> {};

TEST_P(SerialWriteTest, SendsTheBytesToTheSelectedOutput) {
    const WriteCase& c = GetParam();
    make();
    for (int j = 0; j < 4; ++j) si->open_output(j);
    for (const auto& w : c.writes) si->write(w.first, w.second);
    si->flush();
    std::vector<std::pair<int, int>> sent;
    size_t line_changes;
    {
        std::lock_guard<std::mutex> lock(state.m);
        sent = state.sent;
        line_changes = state.lines.size();
    }
    EXPECT_EQ(sent, c.sent);
    if (c.line_changes >= 0) {
        EXPECT_EQ(line_changes, size_t(c.line_changes));
    }
    std::string text = reports();
    int warnings = count_of(text, "Warning: ");
    EXPECT_EQ(warnings, int(c.warnings.size())) << text;
    for (const char* w : c.warnings)
        EXPECT_NE(text.find(std::string("Warning: ") + w + "\n"), std::string::npos) << text;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialWriteTest,
    ::testing::Values(
        WriteCase{"running status within one output",
                  {{1, 0x403C90}, {1, 0x403E90}},
                  {{1, 0x90}, {1, 0x3C}, {1, 0x40}, {1, 0x3E}, {1, 0x40}},
                  {}},
        WriteCase{"a new output is selected and gets the status again",
                  {{1, 0x403C90}, {0, 0x403C90}},
                  {{1, 0x90}, {1, 0x3C}, {1, 0x40}, {0, 0x90}, {0, 0x3C}, {0, 0x40}},
                  {}},
        WriteCase{"outputs 3 and 4",
                  {{2, 0x0591C1}, {3, 0x0591C1}},
                  {{2, 0xC1}, {2, 0x11}, {3, 0xC1}, {3, 0x11}},
                  {"data byte 1 has hi bit set", "data byte 1 has hi bit set"}},
        WriteCase{"two-byte and one-byte messages; system status is always sent",
                  {{0, 0x05C3}, {0, 0xF8}, {0, 0xF8}, {0, 0x0706F2}, {0, 0x0706F2}, {0, 0x03F3}},
                  {{0, 0xC3}, {0, 0x05}, {0, 0xF8}, {0, 0xF8}, {0, 0xF2}, {0, 0x06}, {0, 0x07},
                   {0, 0xF2}, {0, 0x06}, {0, 0x07}, {0, 0xF3}, {0, 0x03}},
                  {}},
        WriteCase{"real time between notes leaves the running status alone",
                  {{0, 0x403C90}, {0, 0xF8}, {0, 0x403E90}, {0, 0xFE}, {0, 0xFA}, {0, 0x004080}, {0, 0x004180}},
                  {{0, 0x90}, {0, 0x3C}, {0, 0x40}, {0, 0xF8}, {0, 0x3E}, {0, 0x40}, {0, 0xFE}, {0, 0xFA},
                   {0, 0x80}, {0, 0x40}, {0, 0x00}, {0, 0x41}, {0, 0x00}},
                  {}},
        WriteCase{"system common ends the running status",
                  {{0, 0x403C90}, {0, 0x0706F2}, {0, 0x403C90}, {0, 0x01F3}, {0, 0x403E90}, {0, 0x00F6}},
                  {{0, 0x90}, {0, 0x3C}, {0, 0x40}, {0, 0xF2}, {0, 0x06}, {0, 0x07}, {0, 0x90}, {0, 0x3C},
                   {0, 0x40}, {0, 0xF3}, {0, 0x01}, {0, 0x90}, {0, 0x3E}, {0, 0x40}, {0, 0xF6}},
                  {}},
        WriteCase{"a change of output and back sends the status each time",
                  {{0, 0x403C90}, {1, 0x403C90}, {0, 0x403E90}, {0, 0x403F90}},
                  {{0, 0x90}, {0, 0x3C}, {0, 0x40}, {1, 0x90}, {1, 0x3C}, {1, 0x40}, {0, 0x90}, {0, 0x3E},
                   {0, 0x40}, {0, 0x3F}, {0, 0x40}},
                  {}},
        WriteCase{"invalid status: output selected, nothing sent",
                  {{2, 0x403C45}},
                  {},
                  {"status byte has hi bit clear -- not a valid MIDI message"},
                  9},
        WriteCase{"data bytes with bit 7 set go out with it cleared",
                  {{0, 0x409090}, {0, 0x803C90}},
                  {{0, 0x90}, {0, 0x10}, {0, 0x40}, {0, 0x3C}, {0, 0x00}},
                  {"data byte 1 has hi bit set", "data byte 2 has hi bit set"}}),
    test_support::named_by(&WriteCase::what));
// clang-format on

TEST_F(SerialInterfaceTest, SelectionClocksOneThenBitOneThenBitZeroOnRisingDtr) {
    make();
    si->open_output(1);
    si->write(1, 0x403C90);
    si->write(1, 0x403E90);
    si->flush();
    std::vector<std::string> expected = {"RTS1", "DTR0", "DTR1",           // the leading 1
                                         "DTR0", "RTS0", "DTR1",           // bit 1 of 1
                                         "DTR0", "RTS1", "DTR1"};          // bit 0 of 1
    std::lock_guard<std::mutex> lock(state.m);
    EXPECT_EQ(state.lines, expected);   // the second note selects nothing
    EXPECT_EQ(state.sent.size(), 5u);
}

TEST_F(SerialInterfaceTest, OpeningAnOutputForgetsSelectionAndRunningStatus) {
    make();
    si->open_output(0);
    si->write(0, 0x403C90);
    si->open_output(0);
    si->write(0, 0x403C90);
    si->flush();
    std::lock_guard<std::mutex> lock(state.m);
    EXPECT_EQ(state.lines.size(), 18u);
    EXPECT_EQ(state.sent.size(), 6u);
}

TEST_F(SerialInterfaceTest, LineAndWriteFailuresAreReportedAndTheWriteGoesOn) {
    state.lines_ok = false;
    state.transmit_ok = false;
    make("COM4");
    si->open_output(2);
    si->write(2, 0x05C0);
    std::string text = reports();
    // Output 3 (j = 2): RTS set for the leading 1 and for bit 1, cleared for bit 0.
    EXPECT_EQ(count_of(text, "Warning: Failed to set RTS on COM4\n"), 2) << text;
    EXPECT_EQ(count_of(text, "Warning: Failed to clear RTS on COM4\n"), 1) << text;
    EXPECT_EQ(count_of(text, "Warning: Failed to clear DTR on COM4\n"), 3) << text;
    EXPECT_EQ(count_of(text, "Warning: Failed to set DTR on COM4\n"), 3) << text;
    // Both bytes tried, the failure said once for the run of failures.
    EXPECT_EQ(count_of(text, "Warning: unable to write to COM4\n"), 1) << text;
}

// --- Opening and closing the port -----------------------------------------

struct OpenCase {
    bool FakeState::*failing;
    const char* warning;
};

class SerialOpenTest : public SerialInterfaceTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(SerialOpenTest, EachStepReportsItsFailureOnceAndThePortCountsAsOpened) {
    state.*(GetParam().failing) = false;
    make("COM2");
    si->open_output(0);
    si->open_output(1);   // not opened a second time
    EXPECT_EQ(si->port_open, 1);
    si->close_output(0);
    si->close_output(1);
    EXPECT_EQ(si->port_open, 0);
    // A port that did not open is tried again (quietly) at the second
    // opening and when the writer begins to watch for it.
    EXPECT_GE(state.opens, 1);
    if (GetParam().failing == &FakeState::timeouts_ok) {
        EXPECT_EQ(state.opens, 1);
    }
    std::string text = reports();
    EXPECT_EQ(count_of(text, "Warning: "), 1) << text;
    EXPECT_EQ(count_of(text, std::string("Warning: ") + GetParam().warning + "\n"), 1) << text;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Steps, SerialOpenTest,
                         ::testing::Values(OpenCase{&FakeState::open_ok, "Error opening COM2"},
                                           OpenCase{&FakeState::get_ok, "Error getting COM2 state"},
                                           OpenCase{&FakeState::set_ok, "Error setting COM2 state"},
                                           OpenCase{&FakeState::timeouts_ok,
                                                    "Error setting COM2 timeouts"}),
                         test_support::named_by(&OpenCase::warning));
// clang-format on

TEST_F(SerialInterfaceTest, ALaterStepIsSkippedAfterAFailure) {
    state.get_ok = false;
    make();
    si->open_output(0);
    EXPECT_EQ(state.sets, 0);
    EXPECT_EQ(state.timeouts, 0);
}

TEST_F(SerialInterfaceTest, ThePortClosesWhenNeitherReaderNorOutputNeedsIt) {
    make();
    si->open_output(0);
    si->open_output(3);
    si->close_output(0);
    EXPECT_EQ(state.closes, 0);
    si->open_input(0);
    si->close_output(3);
    EXPECT_EQ(state.closes, 0);   // the reader still runs
    si->close_input(0);  // returns once the reader has ended
    EXPECT_EQ(state.closes, 1);
    si->open_output(1);
    EXPECT_EQ(state.opens, 2);
    si->close_output(1);
    EXPECT_EQ(state.closes, 2);
    delete si;  // nothing left to close
    si = nullptr;
    EXPECT_EQ(state.closes, 2);
}

TEST_F(SerialInterfaceTest, AClosedPortIsOpenedAgainAndACloseFailureIsReported) {
    state.close_ok = false;
    make("COM3");
    si->open_output(0);
    si->close_output(0);
    EXPECT_EQ(si->port_open, 0);   // given up as closed all the same
    si->open_output(0);
    EXPECT_EQ(state.opens, 2);
    si->close_output(0);
    std::string text = reports();
    EXPECT_EQ(count_of(text, "Warning: Unable to close COM3\n"), 2) << text;
}

// --- Reading ----------------------------------------------------------------

// What the reader hands on, as text: "90 3C 40" for a short message (its
// packed word's bytes, as many as its status has), "sysex F0 .. F7" for a
// filled buffer, "error" for MIM_LONGERROR.
std::string describe(const Delivery& d) {
    char t[8];
    std::string s;
    auto hex = [&](int b) {
        std::snprintf(t, sizeof t, "%02X", b);
        s += t;
    };
    if (d.msg == MIM_DATA) {
        int n = midi_status_length(uint8_t(d.word));
        for (int i = 0; i < n; ++i) {
            if (i > 0) s += " ";
            hex(int(d.word >> (8 * i)) & 0xFF);
        }
    } else if (d.msg == MIM_LONGDATA) {
        s = "sysex";
        for (int b : d.bytes) {
            s += " ";
            hex(b);
        }
    } else {
        s = d.msg == MIM_LONGERROR ? "error" : "code " + std::to_string(d.msg);
    }
    return s;
}

// Receive buffers lent to the interface as the service lends them.
struct Buffers {
    std::vector<std::vector<char>> space;
    std::vector<MIDIHDR> headers;
    Buffers(int count, uint32_t size) : space(size_t(count), std::vector<char>(size)), headers(size_t(count)) {
        for (int i = 0; i < count; ++i) {
            headers[size_t(i)] = MIDIHDR{};
            headers[size_t(i)].data = space[size_t(i)].data();
            headers[size_t(i)].buffer_length = size;
        }
    }
    void lend(SerialInterface* si) {
        for (MIDIHDR& h : headers) {
            EXPECT_EQ(si->prepare_buffer(&h), 0);
            EXPECT_EQ(si->add_buffer(&h), 0);
        }
    }
};

struct ReadCase {
    const char* what;
    std::vector<int> input;
    std::vector<std::string> out;
    std::vector<std::string> warnings;
    int buffers = 3;  // of 4 bytes each
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.what; }

class SerialReadTest : public SerialInterfaceTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SerialReadTest, DecodesAsTheStandardSays) {
    const ReadCase& c = GetParam();
    make();
    Buffers buffers(c.buffers, 4);
    buffers.lend(si);
    si->open_input(0);
    {
        std::lock_guard<std::mutex> lock(state.m);
        for (int b : c.input) state.input.push_back(b);
        state.input.push_back(0xFE);   // marks the end of the script
        state.changed.notify_all();
    }
    std::vector<std::string> expected = c.out;
    expected.push_back("FE");
    auto got = [&](const std::vector<Delivery>& d) {
        std::vector<std::string> out;
        for (const Delivery& x : d) out.push_back(describe(x));
        return out;
    };
    EXPECT_EQ(got(wait_for_deliveries(expected.size())), expected);
    std::string text = reports();
    EXPECT_EQ(got(deliveries), expected);  // and nothing more came
    EXPECT_FALSE(wrong_handle);
    for (const Delivery& d : deliveries) EXPECT_EQ(d.instance, 7u);
    EXPECT_EQ(count_of(text, "Warning: "), int(c.warnings.size())) << text;
    for (const std::string& w : c.warnings)
        EXPECT_EQ(count_of(text, "Warning: " + w + " on COM1\n"), 1) << w << "\n" << text;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialReadTest,
    ::testing::Values(
        ReadCase{"running status", {0x90, 0x3C, 0x40, 0x3E, 0x40}, {"90 3C 40", "90 3E 40"}, {}},
        ReadCase{"data before any status, once for the run",
                 {0x3C, 0x40, 0x3E},
                 {},
                 {"A data byte was received before any status"}},
        ReadCase{"two-byte messages", {0xC0, 0x05, 0x06}, {"C0 05", "C0 06"}, {}},
        ReadCase{"a clock between the data bytes", {0x90, 0x41, 0xF8, 0x40}, {"F8", "90 41 40"}, {}},
        ReadCase{"a clock keeps the running status",
                 {0x90, 0x3C, 0x40, 0xF8, 0x3E, 0x40},
                 {"90 3C 40", "F8", "90 3E 40"},
                 {}},
        ReadCase{"system common messages", {0xF2, 0x01, 0x02, 0xF1, 0x33, 0xF3, 0x04},
                 {"F2 01 02", "F1 33", "F3 04"}, {}},
        ReadCase{"a status where the second data byte was due cuts the message",
                 {0x90, 0x3C, 0xB0, 0x07, 0x64},
                 {"B0 07 64"},
                 {"An incomplete message (status 0x90) cut short by a status byte was dropped"}},
        ReadCase{"undefined status bytes are ignored",
                 {0xF4, 0x01, 0xF5, 0x90, 0x3C, 0xF9, 0xFD, 0x40},
                 {"90 3C 40"},
                 {}},
        ReadCase{"a system exclusive comes whole in one buffer",
                 {0xF0, 0x43, 0x10, 0xF7},
                 {"sysex F0 43 10 F7"},
                 {}},
        ReadCase{"real time inside a system exclusive",
                 {0xF0, 0x7D, 0xF8, 0xF7, 0x90, 0x3C, 0x40},
                 {"F8", "sysex F0 7D F7", "90 3C 40"},
                 {}},
        ReadCase{"a system exclusive cut by a status",
                 {0xF0, 0x7D, 0x01, 0x80, 0x3C, 0x00},
                 {"80 3C 00"},
                 {"An incomplete sysex message cut short by a status byte was dropped"}},
        ReadCase{"a system exclusive longer than a buffer is dropped whole",
                 {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xF7, 0xF0, 0x7D, 0xF7},
                 {"sysex F0 7D F7"},
                 {"A sysex message of 14 bytes, longer than the limit of 4 bytes (ZINDO_SYSEX_LIMIT), was dropped"}},
        ReadCase{"system exclusive with no buffers lent is dropped quietly",
                 {0xF0, 0x7D, 0x01, 0x02, 0x03, 0x04, 0xF7, 0xC0, 0x05},
                 {"C0 05"},
                 {},
                 0},
        ReadCase{"an end of exclusive without its start",
                 {0xF7, 0xC0, 0x05},
                 {"C0 05"},
                 {"An end of sysex was received without its start"}}),
    test_support::named_by(&ReadCase::what));
// clang-format on

// The service hands each buffer back once it has taken the bytes: a
// message longer than one buffer but not than all goes through whole, again
// and again, and a message that finds every buffer still out is an input
// error (as a device reports it), never a piece of it delivered.
TEST_F(SerialInterfaceTest, BuffersHandedBackAreFilledAgain) {
    make();
    Buffers buffers(2, 4);
    buffers.lend(si);
    si->open_input(0);
    feed({0xF0, 1, 2, 0xF7, 0xF0, 3, 0xF7});
    std::vector<Delivery> d = wait_for_deliveries(2);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(describe(d[0]) + " | " + describe(d[1]), "sysex F0 01 02 F7 | sysex F0 03 F7");
    // Both buffers are out now: the next message has no room.
    feed({0xF0, 0x7D, 0xF7});
    d = wait_for_deliveries(3);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(describe(d[2]), "error");
    for (MIDIHDR& h : buffers.headers) {
        EXPECT_TRUE(h.flags & MHDR_DONE);
        EXPECT_EQ(si->add_buffer(&h), 0);
    }
    feed({0xF0, 0x7D, 0xF7});
    d = wait_for_deliveries(4);
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(describe(d[3]), "sysex F0 7D F7");
    EXPECT_EQ(count_of(reports(), "Warning: "), 0);
}

// Closing the input waits for the reader, so that the buffers it held are
// free to go; a later opening starts with none until new ones are lent.
TEST_F(SerialInterfaceTest, ClosingTheInputGivesTheBuffersBack) {
    make();
    Buffers buffers(2, 4);
    buffers.lend(si);
    si->open_input(0);
    feed({0xF0, 1, 2});  // the reader is filling one of them
    wait_until_consumed();
    si->close_input(0);
    EXPECT_EQ(si->reader_running.load(), 0);
    for (MIDIHDR& h : buffers.headers) EXPECT_EQ(si->unprepare_buffer(&h), 0);
    si->open_input(0);
    feed({0xF0, 0x7D, 0xF7, 0xC0, 0x05});
    EXPECT_EQ(describe(wait_for_deliveries(1).at(0)), "C0 05");
    EXPECT_EQ(count_of(reports(), "Warning: "), 0);
}

// The arrival instant is the read of the message's last byte, in the
// millisecond its stamp names.
TEST_F(SerialInterfaceTest, InputCarriesItsNodeAndMillisecondsSinceOpenInput) {
    make();
    si->open_input(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    int64_t before = monotonic_ns();
    feed({0x90, 0x3C, 0x40, 0x3E, 0x40});  // the second under running status
    std::vector<Delivery> d = wait_for_deliveries(2);
    int64_t after = monotonic_ns();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].instance, 7u);
    EXPECT_GE(d[0].stamp, 60u);
    EXPECT_LT(d[0].stamp, 10000u);
    for (const Delivery& x : d) {
        EXPECT_GE(x.arrival_ns, before);
        EXPECT_LE(x.arrival_ns, after);
        EXPECT_EQ(uint32_t(x.arrival_ns / 1000000) - si->reader_start_ms.load(), x.stamp);
    }
    EXPECT_LE(d[0].arrival_ns, d[1].arrival_ns);
}

TEST_F(SerialInterfaceTest, ReadFailuresAreReportedOncePerRunAndReadingGoesOn) {
    make();
    si->open_input(0);
    // A failure between the two data bytes is retried like any other.
    feed({read_failure, read_failure, read_failure, 0x90, 0x3C, read_failure, 0x40, 0xFE});
    EXPECT_EQ(words(wait_for_deliveries(2)), (std::vector<int>{0x403C90, 0xFE}));
    std::string text = reports();
    EXPECT_EQ(count_of(text, "Warning: Error occurred reading byte from COM1\n"), 2) << text;
}

// A reader whose port never opened says nothing more than the failure to
// open, and still ends when asked.
TEST_F(SerialInterfaceTest, AReaderOnAPortThatNeverOpenedEndsWhenAsked) {
    state.open_ok = false;
    make("COM7");
    si->open_input(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(si->reader_running.load(), 1);
    si->close_input(0);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (si->reader_running.load() != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(si->reader_running.load(), 0);
    std::string text = reports();
    EXPECT_EQ(count_of(text, "Warning: Error opening COM7\n"), 1) << text;
    EXPECT_EQ(count_of(text, "Warning: "), 1) << text;
}

// Stops with a message half read, or with bytes still streaming in: either
// way the reader ends and the shut-down returns.
TEST_F(SerialInterfaceTest, TheReaderEndsOnAStopInEveryState) {
    const std::vector<std::vector<int>> scripts = {{0x90}, {0x90, 0x3C}, {0xC0}};
    for (const auto& script : scripts) {
        make();
        si->open_input(0);
        {
            std::lock_guard<std::mutex> lock(state.m);
            for (int b : script) state.input.push_back(b);
            state.changed.notify_all();
        }
        wait_until_consumed();
        EXPECT_TRUE(shut_down_within(si, std::chrono::seconds(5)));
        si = nullptr;
    }
    // Bytes that never stop coming.
    make();
    si->open_input(0);
    std::atomic<bool> streaming{true};
    std::thread source([&] {
        while (streaming.load()) {
            feed({0xFE});
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    wait_for_deliveries(1);
    EXPECT_TRUE(shut_down_within(si, std::chrono::seconds(5)));
    si = nullptr;
    streaming.store(false);
    source.join();
}

TEST_F(SerialInterfaceTest, InputOpenedAgainRightAfterClosingKeepsListening) {
    make();
    si->open_input(0);
    si->close_input(0);
    si->open_input(0);
    feed({0x80, 0x3C, 0x00});
    EXPECT_EQ(words(wait_for_deliveries(1)), (std::vector<int>{0x003C80}));
    EXPECT_EQ(si->reader_running.load(), 1);
}

}  // namespace

namespace {

// --- System exclusive out ---------------------------------------------------

struct SysexBytes {
    std::vector<char> bytes;
    MIDIHDR header{};
    explicit SysexBytes(uint32_t length) : bytes(length, 0x11) {
        bytes.front() = char(0xF0);
        bytes.back() = char(0xF7);
        header.data = bytes.data();
        header.buffer_length = length;
    }
};

// A system exclusive between two notes of one status ends the running
// status: the second note carries its status byte again, after the dump.
TEST_F(SerialInterfaceTest, ASystemExclusiveBetweenNotesEndsTheRunningStatus) {
    make();
    si->open_output(0);
    SysexBytes sx(4);
    si->write(0, 0x403C90);
    ASSERT_EQ(si->write_long(0, &sx.header), 0);
    si->write(0, 0x403E90);
    si->flush();
    std::vector<int> bytes;
    {
        std::lock_guard<std::mutex> lock(state.m);
        for (const auto& b : state.sent) bytes.push_back(b.second);
    }
    EXPECT_EQ(bytes, (std::vector<int>{0x90, 0x3C, 0x40, 0xF0, 0x11, 0x11, 0xF7, 0x90, 0x3E, 0x40}));
}

struct PaceCase {
    const char* pace;  // ZINDO_SYSEX_PACE, or null
    uint32_t rate;
    bool warned;
};

class SerialPaceTest : public SerialInterfaceTest, public ::testing::WithParamInterface<PaceCase> {};

// The line behind a MIDIator takes 3,125 bytes a second; ZINDO_SYSEX_PACE
// may only make it slower, and a send never goes faster than the rate.
TEST_P(SerialPaceTest, SystemExclusiveIsPacedAtTheLineRateOrSlower) {
    const PaceCase& c = GetParam();
    if (c.pace != nullptr) setenv("ZINDO_SYSEX_PACE", c.pace, 1);
    make();
    unsetenv("ZINDO_SYSEX_PACE");
    si->open_output(0);
    EXPECT_EQ(si->sysex_rate(), c.rate);
    SysexBytes sx(c.rate / 5);
    auto start = Clock::now();
    ASSERT_EQ(si->write_long(0, &sx.header), 0);
    si->flush();
    {
        std::lock_guard<std::mutex> lock(state.m);
        ASSERT_EQ(state.sent.size(), sx.bytes.size());
        double took = std::chrono::duration<double>(state.sent_at.back() - start).count();
        EXPECT_GE(took, double(sx.bytes.size() - 1) / c.rate);
    }
    std::string text = reports();
    EXPECT_EQ(count_of(text, "Warning: ZINDO_SYSEX_PACE="), c.warned ? 1 : 0) << text;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Paces, SerialPaceTest,
                         ::testing::Values(PaceCase{nullptr, 3125, false}, PaceCase{"1000", 1000, false},
                                           PaceCase{"5000", 3125, false}, PaceCase{"fast", 3125, true},
                                           PaceCase{"0", 3125, true}),
                         [](const ::testing::TestParamInfo<PaceCase>& i) {
                             std::string n = i.param.pace != nullptr ? i.param.pace : "unset";
                             return "pace_" + n + "_" + std::to_string(i.index);
                         });
// clang-format on

// The writer held up for 50 ms in the middle of a dump (a late wake-up, a
// line that paused): what the stall held back is not made up in a burst.
// Over any stretch of the dump, no more bytes leave than the line's rate
// allows in its time, give or take the piece of about 4 ms the writer sends
// at each wake-up.
TEST_F(SerialInterfaceTest, AfterAStallTheDumpGoesOnAtTheLinesRateNotFaster) {
    make();
    si->open_output(0);
    const uint32_t rate = si->sysex_rate();
    const size_t piece = rate / 250;
    state.stall_at = 100;
    state.stall_ms = 50;
    SysexBytes sx(600);
    ASSERT_EQ(si->write_long(0, &sx.header), 0);
    si->flush();
    std::lock_guard<std::mutex> lock(state.m);
    ASSERT_EQ(state.sent.size(), sx.bytes.size());
    size_t worst_i = 0, worst_j = 0;
    double worst = 0;
    for (size_t i = 0; i < state.sent_at.size(); ++i)
        for (size_t j = i + 1; j < state.sent_at.size(); ++j) {
            double allowed = std::chrono::duration<double>(state.sent_at[j] - state.sent_at[i]).count() * rate;
            double over = double(j - i) - allowed;
            if (over > worst) {
                worst = over;
                worst_i = i;
                worst_j = j;
            }
        }
    EXPECT_LE(worst, double(piece + 1)) << "bytes " << worst_i << " to " << worst_j;
}

int dones_of(const std::vector<Delivery>& d, uintptr_t node) {
    int n = 0;
    for (const Delivery& x : d) n += x.msg == MOM_DONE && x.instance == node;
    return n;
}

// A long send that cannot complete: the port goes away under it, or the
// port is closed (the program ends) before it is through. Either way it is
// given back through MOM_DONE, counted, said once, and the closing does not
// wait for the rest.
TEST_F(SerialInterfaceTest, ALongSendThatCannotCompleteIsGivenBackCountedAndSaidOnce) {
    for (bool port_goes : {true, false}) {
        state.gone = false;
        reported.clear();
        deliveries.clear();
        window.open(capture);
        make();
        si->first_output_node = 4;
        si->open_output(1);
        SysexBytes first(30000), second(100);  // about 10 s at the line's rate
        ASSERT_EQ(si->write_long(1, &first.header), 0);
        ASSERT_EQ(si->write_long(1, &second.header), 0);
        auto deadline = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(state.m);
                if (state.sent.size() >= 20 || Clock::now() > deadline) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (port_goes) {
            {
                std::lock_guard<std::mutex> lock(state.m);
                state.gone = true;
            }
            // Both fail on their own, the second quietly.
            while (si->long_sends_lost.load() < 2 && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        si->close_output(1);
        EXPECT_EQ(si->long_sends_lost.load(), 2u) << port_goes;
        EXPECT_EQ(dones_of(deliveries, 5), 2) << port_goes;
        EXPECT_TRUE(__atomic_load_n(&first.header.flags, __ATOMIC_ACQUIRE) & MHDR_DONE);
        {
            std::lock_guard<std::mutex> lock(state.m);
            EXPECT_LT(state.sent.size(), size_t(30000));
        }
        std::string text = reports();
        EXPECT_EQ(count_of(text, "Warning: system exclusive of 30000 bytes to output 2 of COM1 stopped after "), 1)
            << text;
        EXPECT_EQ(count_of(text, port_goes ? "bytes: the port went away\n" : "bytes: the port closed\n"), 1)
            << text;
        EXPECT_EQ(count_of(text, "Warning: "), port_goes ? 2 : 1) << text;  // and the loss of the port
        state.sent.clear();
        state.sent_at.clear();
    }
}

}  // namespace

namespace {

// A port whose first opening failed is not given up: sends to it stay quiet
// meanwhile, and the next parser start opens it.
TEST_F(SerialInterfaceTest, APortThatFailedToOpenIsTriedAgainAtTheNextStart) {
    state.open_ok = false;
    make("COM5");
    si->open_output(0);
    for (int i = 0; i < 5; ++i) si->write(0, 0x403C90);
    si->flush();
    {
        std::lock_guard<std::mutex> lock(state.m);
        EXPECT_TRUE(state.sent.empty());
        EXPECT_TRUE(state.lines.empty());  // nothing tried on a port that is not there
        state.open_ok = true;
    }
    si->reopen_if_lost();  // as the service does when a parser starts
    si->write(0, 0x403C90);
    si->flush();
    {
        std::lock_guard<std::mutex> lock(state.m);
        EXPECT_EQ(state.sent.size(), 3u);
    }
    std::string text = reports();
    EXPECT_EQ(text, "Warning: Error opening COM5\n");
}

}  // namespace
