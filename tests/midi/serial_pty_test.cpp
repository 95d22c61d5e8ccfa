// The MIDIator driver over the real termios port, with a pseudo-terminal pair
// standing in for the serial line: ZINDO_COM9 points at the slave side and the
// test plays the interface on the master side. A pty refuses the modem lines,
// which must give the line Warnings and nothing worse.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/text_win.h"
#include "devices/midi_device.h"
#include "midi/serial_interface.h"
#include "devices/serial/serial_port.h"
#include "platform/losses.h"
#include "tests/support/byte_cases.h"
#include "tests/support/case_names.h"
#include "tests/support/stalled_pty.h"
#include "tests/support/shut_down.h"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex report_mutex;
std::string reported;

int capture(const char* text, int) {
    std::lock_guard<std::mutex> lock(report_mutex);
    reported += text;
    return 0;
}

std::mutex input_mutex;
std::condition_variable input_arrived;
std::vector<uint32_t> words;
std::vector<uintptr_t> nodes;

void record_input(MidiHandle*, unsigned, uintptr_t instance, uintptr_t word, uintptr_t) {
    std::lock_guard<std::mutex> lock(input_mutex);
    words.push_back(uint32_t(word));
    nodes.push_back(instance);
    input_arrived.notify_all();
}

SerialPort* make_real_port() { return new SerialPort; }

using test_support::shut_down_within;

class SerialPtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        reported.clear();
        words.clear();
        nodes.clear();
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slave_path = ptsname(master);
        setenv("ZINDO_COM9", slave_path.c_str(), 1);
        window.open(capture);
    }
    void TearDown() override {
        delete si;
        window.close();
        unsetenv("ZINDO_COM9");
        if (master >= 0) ::close(master);
    }

    void make() {
        si = new SerialInterface("COM9", record_input, &sink, make_real_port);
        si->input_node = 3;
    }
    std::string reports() {
        delete si;
        si = nullptr;
        window.close();
        std::lock_guard<std::mutex> lock(report_mutex);
        return reported;
    }
    // Reads what reached the master side until n bytes came or time ran out
    // (10 s more than the bytes take at 3,125 a second).
    std::vector<int> read_master(size_t n) {
        std::vector<int> got;
        auto deadline = Clock::now() + std::chrono::seconds(10 + long(n) / 3125);
        while (got.size() < n && Clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            unsigned char buffer[256];
            ssize_t k = ::read(master, buffer, std::min(sizeof buffer, n - got.size()));
            for (ssize_t i = 0; i < k; ++i) got.push_back(buffer[i]);
        }
        return got;
    }
    void write_master(std::initializer_list<unsigned char> bytes) {
        std::vector<unsigned char> b(bytes);
        ASSERT_EQ(::write(master, b.data(), b.size()), ssize_t(b.size()));
    }
    std::vector<uint32_t> wait_for_words(size_t n) {
        std::unique_lock<std::mutex> lock(input_mutex);
        input_arrived.wait_until(lock, Clock::now() + std::chrono::seconds(10),
                                 [&] { return words.size() >= n; });
        return words;
    }
    // Every Warning in the text is one the modem lines may give on a pty.
    static void expect_only_line_warnings(const std::string& text) {
        // (Many of them are summed up by the text window.)
        static const std::regex line_warning(
            "Warning: (\"?)Failed to (set|clear) (RTS|DTR) on COM9(\\1 came [0-9]+ more times in the last "
            "second)?");
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            if (!line.empty()) {
                EXPECT_TRUE(std::regex_match(line, line_warning)) << line;
            }
            start = end + 1;
        }
    }

    int master = -1;
    std::string slave_path;
    text_win window;
    text_win* sink = &window;
    SerialInterface* si = nullptr;
};

TEST_F(SerialPtyTest, BytesTravelBothWaysAtTheInterfaceSettings) {
    make();
    si->open_output(1);
    si->open_input(0);
    termios t{};
    ASSERT_EQ(tcgetattr(master, &t), 0);   // a master reports its slave's settings
    EXPECT_EQ(cfgetospeed(&t), speed_t(B38400));
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), tcflag_t(0));
    EXPECT_EQ(t.c_cflag & CRTSCTS, tcflag_t(0));   // RTS is ours, for the selection
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), tcflag_t(0));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP | IGNBRK), tcflag_t(0));
    EXPECT_EQ(t.c_oflag & OPOST, tcflag_t(0));

    // Bytes that a cooked line would have changed or swallowed: CR, NUL,
    // XOFF, ^C.
    si->write(1, 0x0D0390);
    si->write(1, 0x130090);
    EXPECT_EQ(read_master(5), (std::vector<int>{0x90, 0x03, 0x0D, 0x00, 0x13}));

    write_master({0x90, 0x0D, 0x03, 0x11, 0x00, 0xC0, 0x13});
    EXPECT_EQ(wait_for_words(3), (std::vector<uint32_t>{0x030D90, 0x001190, 0x13C0}));
    EXPECT_EQ(nodes[0], 3u);
    expect_only_line_warnings(reports());
}

byte_cases::Heard heard;
SerialInterface* hearing = nullptr;

void hear_bytes(MidiHandle*, unsigned msg, uintptr_t, uintptr_t p1, uintptr_t) {
    if (msg == MIM_DATA) heard.word(uint32_t(p1));
    if (msg != MIM_LONGDATA) return;
    MIDIHDR* b = reinterpret_cast<MIDIHDR*>(p1);
    heard.buffer(reinterpret_cast<const uint8_t*>(b->data), b->bytes_recorded);
    hearing->add_buffer(b);  // the reader's own thread: the ring's one writer is then the reader
}

// The reader over a pty with n buffers of size bytes lent, fed bytes.
class SerialBytesTest : public SerialPtyTest {
protected:
    void open_with_buffers(int n, uint32_t size) {
        heard.clear();
        si = new SerialInterface("COM9", hear_bytes, &sink, make_real_port);
        hearing = si;
        data.assign(size_t(n), std::vector<char>(size));
        headers.assign(size_t(n), MIDIHDR{});
        for (int i = 0; i < n; ++i) {
            headers[size_t(i)].data = data[size_t(i)].data();
            headers[size_t(i)].buffer_length = size;
            ASSERT_EQ(si->prepare_buffer(&headers[size_t(i)]), 0);
            ASSERT_EQ(si->add_buffer(&headers[size_t(i)]), 0);
        }
        si->open_input(0);
    }
    void send(const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t k = ::write(master, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(k, 0);
            done += size_t(k);
        }
    }
    void TearDown() override {
        if (si != nullptr) si->close_input(0);
        SerialPtyTest::TearDown();
    }
    std::vector<std::vector<char>> data;
    std::vector<MIDIHDR> headers;
};

TEST_F(SerialBytesTest, TheByteCasesGiveTheirMessagesOverASerialLine) {
    open_with_buffers(4, 64);
    for (const std::vector<uint8_t>& e : byte_cases::stream()) send(e);
    std::vector<std::string> want = byte_cases::expected();
    ASSERT_TRUE(heard.wait_for(want.size()));
    EXPECT_EQ(heard.taken(), want);
}

TEST_F(SerialBytesTest, SysexOfAnySizeUpToTheLimitArrivesWholeAndByteExact) {
    open_with_buffers(2, midi_sysex_limit());
    const size_t sizes[] = {1000, 65536, 1u << 20};
    for (size_t n : sizes) send(byte_cases::peer_sysex(n));
    ASSERT_TRUE(heard.wait_for(3, 120));
    std::lock_guard<std::mutex> hold(heard.lock);
    ASSERT_EQ(heard.sysexes.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(heard.sysexes[i] == byte_cases::peer_sysex(sizes[i])) << sizes[i];
}

TEST_F(SerialPtyTest, TheReaderStopsMidMessageAndShutDownReturns) {
    make();
    si->open_input(0);
    write_master({0x90, 0x3C});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(shut_down_within(si, std::chrono::seconds(5)));
    si = nullptr;
    EXPECT_TRUE(words.empty());
}

TEST_F(SerialPtyTest, ThePortIsOursAloneAndFreeAgainAfterClosing) {
    make();
    si->open_output(0);
    si->write(0, 0xF8);
    EXPECT_EQ(read_master(1), (std::vector<int>{0xF8}));
    // The exclusive hold binds everyone but a privileged process.
    if (geteuid() != 0) {
        SerialPort second;
        EXPECT_FALSE(second.open("COM9"));
    }
    si->close_output(0);
    // Reopened from scratch, the port works again.
    si->open_output(0);
    si->write(0, 0xFA);
    EXPECT_EQ(read_master(1), (std::vector<int>{0xFA}));
    expect_only_line_warnings(reports());
}

// Zindo leaves the port as it found it: whatever settings the line had
// before are back once the port is closed.
TEST_F(SerialPtyTest, ThePortsSettingsArePutBackWhenItIsClosed) {
    int fd = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(fd, &before), 0);
    cfsetispeed(&before, B9600);
    cfsetospeed(&before, B9600);
    before.c_cflag = (before.c_cflag & ~tcflag_t(CSIZE)) | CS7 | PARENB;
    before.c_lflag |= ICANON | ECHO;
    before.c_iflag |= ICRNL | IXON;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &before), 0);
    ::close(fd);
    ASSERT_EQ(tcgetattr(master, &before), 0);

    make();
    si->open_output(0);
    termios during{};
    ASSERT_EQ(tcgetattr(master, &during), 0);
    EXPECT_EQ(cfgetospeed(&during), speed_t(B38400));
    si->close_output(0);
    termios after{};
    ASSERT_EQ(tcgetattr(master, &after), 0);
    EXPECT_EQ(cfgetospeed(&after), speed_t(B9600));
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);

    // A line left with our settings (a hang-up that refused the putting back)
    // and opened again: the settings put back are still the user's.
    after = during;
    ASSERT_EQ(tcsetattr(master, TCSANOW, &during), 0);
    si->open_output(0);
    si->close_output(0);
    ASSERT_EQ(tcgetattr(master, &after), 0);
    EXPECT_EQ(cfgetospeed(&after), speed_t(B9600));
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
}

// A new pseudo-terminal under the name a link gives it: the adapter plugged
// in again.
int replug(const std::string& link) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
    ::unlink(link.c_str());
    if (symlink(ptsname(master), link.c_str()) != 0) return -1;
    return master;
}

// Waits until the far side's line has the interface's settings (a master
// reports its slave's): the port has been opened and set up again.
bool wait_until_configured(int master) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        termios t{};
        if (tcgetattr(master, &t) == 0 && (t.c_lflag & ICANON) == 0 && cfgetospeed(&t) == B38400) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool wait_for_report(const std::string& piece) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(report_mutex);
            if (reported.find(piece) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

const char* const lost_warning =
    "Warning: COM9 hung up or went away; it is opened again when it comes back or at the next parser start\n";

// The far side of the line closes (an adapter unplugged) while the reader
// runs and an output is open: one Warning, sends go nowhere quietly, and the
// adapter plugged in again under its name is taken back by itself, input and
// output, with no parser start in between.
TEST_F(SerialPtyTest, ALostLineIsReportedOnceAndTakenBackWhenItsPathReturns) {
    std::string link = std::string("/tmp/zindo_serial_link_") + std::to_string(getpid());
    ::unlink(link.c_str());
    ASSERT_EQ(symlink(slave_path.c_str(), link.c_str()), 0);
    setenv("ZINDO_COM9", link.c_str(), 1);
    make();
    si->open_output(0);
    si->open_input(0);
    write_master({0x90, 0x3C, 0x40});
    EXPECT_EQ(wait_for_words(1), (std::vector<uint32_t>{0x403C90}));
    ::close(master);  // unplugged
    master = -1;
    ASSERT_TRUE(wait_for_report(lost_warning));
    for (int i = 0; i < 5; ++i) si->write(0, 0x403C90);
    si->flush();

    master = replug(link);  // plugged in again
    ASSERT_GE(master, 0);
    ASSERT_TRUE(wait_until_configured(master));
    write_master({0x80, 0x3E, 0x00});
    EXPECT_EQ(wait_for_words(2), (std::vector<uint32_t>{0x403C90, 0x003E80}));
    si->write(0, 0x403E90);
    EXPECT_EQ(read_master(3), (std::vector<int>{0x90, 0x3E, 0x40}));
    std::string text = reports();
    ::unlink(link.c_str());
    size_t lost = 0;
    for (size_t at = text.find("hung up"); at != std::string::npos; at = text.find("hung up", at + 1)) ++lost;
    EXPECT_EQ(lost, 1u) << text;
    EXPECT_EQ(text.find("unable to write"), std::string::npos) << text;
}

// With outputs alone, a send finds the loss: one Warning, one that the port
// is not there, none for the sends meanwhile or the next start's attempt,
// and the port comes back with its path while the output stays open.
TEST_F(SerialPtyTest, AnOutputFindsTheLossAndThePortComesBackWithItsPath) {
    std::string link = std::string("/tmp/zindo_serial_out_link_") + std::to_string(getpid());
    ::unlink(link.c_str());
    ASSERT_EQ(symlink(slave_path.c_str(), link.c_str()), 0);
    setenv("ZINDO_COM9", link.c_str(), 1);
    make();
    si->open_output(2);
    si->write(2, 0x05C0);
    EXPECT_EQ(read_master(2), (std::vector<int>{0xC0, 0x05}));
    ::close(master);
    master = -1;
    ::unlink(link.c_str());
    for (int i = 0; i < 5; ++i) si->write(2, 0x403C90 + (i << 8));
    ASSERT_TRUE(wait_for_report(lost_warning));
    si->reopen_if_lost();  // a parser start while it is still unplugged
    for (int i = 0; i < 5; ++i) si->write(2, 0x403C90 + (i << 8));
    si->flush();
    master = replug(link);
    ASSERT_GE(master, 0);
    ASSERT_TRUE(wait_until_configured(master));
    si->write(2, 0x06C0);
    EXPECT_EQ(read_master(2), (std::vector<int>{0xC0, 0x06}));
    std::string text = reports();
    ::unlink(link.c_str());
    EXPECT_EQ(text.find("unable to write"), std::string::npos) << text;
    const std::string absent = "Warning: Error opening COM9\n";
    size_t at = text.find(lost_warning);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find("hung up", at + std::strlen(lost_warning)), std::string::npos) << text;
    EXPECT_EQ(text.find(absent), text.rfind(absent)) << text;
    // Before the loss and after the return the line Warnings of a pty; none
    // in between but the absence.
    std::string rest = text.substr(0, at) + text.substr(at + std::strlen(lost_warning));
    size_t a = rest.find(absent);
    if (a != std::string::npos) rest.erase(a, absent.size());
    expect_only_line_warnings(rest);
}

// The port as the writer uses it, each step written down in order: that the
// output drains before a line change and before the port closes.
std::mutex steps_mutex;
std::vector<std::string> steps;

class RecordingPort : public SerialPort {
public:
    bool transmit(uint8_t byte) override {
        note("TX");
        return SerialPort::transmit(byte);
    }
    bool set_rts(bool on) override {
        note("LINE");
        return SerialPort::set_rts(on);
    }
    bool set_dtr(bool on) override {
        note("LINE");
        return SerialPort::set_dtr(on);
    }
    bool drain() override {
        bool ok = SerialPort::drain();
        note(ok ? "DRAIN" : "DRAIN FAILED");
        return ok;
    }
    bool close() override {
        bool was_open = is_open();
        bool ok = SerialPort::close();
        if (was_open) note("CLOSE");
        return ok;
    }

private:
    static void note(const char* step) {
        std::lock_guard<std::mutex> lock(steps_mutex);
        if (steps.empty() || steps.back() != step) steps.push_back(step);
    }
};

SerialPort* make_recording_port() { return new RecordingPort; }

TEST_F(SerialPtyTest, TheOutputDrainsBeforeTheLinesChangeAndBeforeThePortCloses) {
    steps.clear();
    si = new SerialInterface("COM9", record_input, &sink, make_recording_port);
    si->open_output(0);
    si->open_output(1);
    si->write(0, 0x403C90);
    si->write(1, 0x403C90);
    si->write(0, 0x003C80);
    si->close_output(0);
    si->close_output(1);
    EXPECT_EQ(read_master(9), (std::vector<int>{0x90, 0x3C, 0x40, 0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00}));
    std::lock_guard<std::mutex> lock(steps_mutex);
    // The first selection has nothing before it to wait for.
    EXPECT_EQ(steps, (std::vector<std::string>{"LINE", "TX", "DRAIN", "LINE", "TX", "DRAIN", "LINE", "TX", "DRAIN",
                                               "CLOSE"}));
}

// A line whose far side never reads: the pty's buffer is full before the
// first note, so the line takes nothing. The closing waits its second, then
// drops what is left with one Warning that counts it, and returns (on this
// line each byte alone would wait half a second: 100 notes, 150 s).
TEST_F(SerialPtyTest, AStalledLineDoesNotHoldTheClosingAndWhatItDidNotTakeIsToldOnce) {
    int filler = test_support::fill_until_stalled(slave_path);
    ASSERT_GE(filler, 0);
    LossCounts before = loss_counts();
    make();
    si->open_output(0);
    const int notes = 100;
    for (int i = 0; i < notes; ++i) si->write(0, 0x403C90 | uint32_t(i & 1) << 4);
    SerialInterface* closing = si;
    si = nullptr;
    EXPECT_TRUE(shut_down_within(closing, std::chrono::seconds(20)));
    LossCounts lost = loss_counts().since(before);
    EXPECT_EQ(lost.n[size_t(LossKind::output_not_taken)], uint64_t(notes));
    ::close(filler);
    window.close();
    std::string text;
    {
        std::lock_guard<std::mutex> lock(report_mutex);
        text.swap(reported);
    }
    static const std::regex told(
        "Warning: COM9 took nothing more for 1000 ms while it closed: 100 messages to it "
        "dropped\n");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(text, found, told)) << text;
    // Beside the line Warnings, the bytes that waited their half second in
    // vain before the second was up.
    std::string rest = std::regex_replace(std::string(found.prefix()) + std::string(found.suffix()),
                                          std::regex("Warning: unable to write to COM9\n"), "");
    expect_only_line_warnings(rest);
}

// An open input with no traffic: its reader sleeps and is never woken.
TEST_F(SerialPtyTest, AnIdleReaderIsNeverWoken) {
    make();
    si->open_input(0);
    write_master({0xFE});
    ASSERT_EQ(wait_for_words(1), (std::vector<uint32_t>{0xFE}));
    uint64_t before = si->port->reader_wakeups();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(si->port->reader_wakeups(), before);
    // And a stop still ends it at once.
    EXPECT_TRUE(shut_down_within(si, std::chrono::seconds(5)));
    si = nullptr;
}

// System exclusive round trip, paced: out byte for byte, never faster than
// the line's rate (a lower bound that holds by construction), a timing clock
// to another output going out in the middle of it and a message to the same
// output after it, its completion told once through MOM_DONE; the far side
// sends it all back, and it comes in whole, the clock delivered at once.
struct RoundTrip {
    std::mutex m;
    std::condition_variable changed;
    int dones = 0;
    uintptr_t done_header = 0, done_node = 0;
    std::vector<std::string> inputs;  // "F8", "C2 06", "sysex <n> bytes"
    std::vector<uint8_t> sysex_in;
};
RoundTrip* trip = nullptr;

void record_trip(MidiHandle*, unsigned msg, uintptr_t instance, uintptr_t param1, uintptr_t) {
    std::lock_guard<std::mutex> lock(trip->m);
    if (msg == MOM_DONE) {
        trip->done_node = instance;
        trip->done_header = param1;
        ++trip->dones;
    } else if (msg == MIM_DATA) {
        char t[16];
        uint32_t w = uint32_t(param1);
        if ((w & 0xFF) >= 0xF8)
            std::snprintf(t, sizeof t, "%02X", unsigned(w & 0xFF));
        else
            std::snprintf(t, sizeof t, "%02X %02X", unsigned(w & 0xFF), unsigned(w >> 8 & 0xFF));
        trip->inputs.push_back(t);
    } else if (msg == MIM_LONGDATA) {
        auto* h = reinterpret_cast<MIDIHDR*>(param1);
        trip->sysex_in.assign(h->data, h->data + h->bytes_recorded);
        trip->inputs.push_back("sysex " + std::to_string(h->bytes_recorded) + " bytes");
    }
    trip->changed.notify_all();
}

class SerialLongSendTest : public SerialPtyTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SerialLongSendTest, GoesOutWholeAtTheLinesRateWhileOtherOutputsGoOnAndComesBackWhole) {
    const uint32_t length = GetParam();
    RoundTrip state;
    trip = &state;
    si = new SerialInterface("COM9", record_trip, &sink, make_real_port);
    si->first_output_node = 5;
    std::vector<char> room(length + 16);
    MIDIHDR in{};
    in.data = room.data();
    in.buffer_length = uint32_t(room.size());
    ASSERT_EQ(si->prepare_buffer(&in), 0);
    ASSERT_EQ(si->add_buffer(&in), 0);
    si->open_input(0);
    si->open_output(0);
    si->open_output(3);
    uint32_t rate = si->sysex_rate();
    EXPECT_EQ(rate, 3840u);  // a pseudo-terminal at 38,400 baud: no MIDI line behind it
    std::vector<char> bytes(length);
    bytes[0] = char(0xF0);
    for (uint32_t i = 1; i + 1 < length; ++i) bytes[i] = char((i * 7 + i / 128) & 0x7F);
    bytes[length - 1] = char(0xF7);
    MIDIHDR h{};
    h.data = bytes.data();
    h.buffer_length = length;

    // The far side: takes everything and sends it back.
    std::mutex out_mutex;
    std::vector<int> got;
    std::atomic<bool> echoing{true};
    std::thread echo([&] {
        while (echoing.load()) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            unsigned char b[256];
            ssize_t n = ::read(master, b, sizeof b);
            if (n <= 0) continue;
            {
                std::lock_guard<std::mutex> lock(out_mutex);
                got.insert(got.end(), b, b + n);
            }
            for (ssize_t done = 0; done < n;) {
                ssize_t w = ::write(master, b + done, size_t(n - done));
                if (w > 0) done += w;
            }
        }
    });
    auto count = [&] {
        std::lock_guard<std::mutex> lock(out_mutex);
        return got.size();
    };
    auto wait_for_count = [&](size_t n) {
        auto deadline = Clock::now() + std::chrono::seconds(10 + long(n) / 3125);
        while (count() < n && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };

    auto start = Clock::now();
    ASSERT_EQ(si->write_long(0, &h), 0);
    wait_for_count(16);  // under way
    si->write(3, 0xF8);  // another output: goes out in the middle
    si->write(0, 0x06C2);  // the same output: after the system exclusive
    wait_for_count(size_t(length) + 3);
    auto took = Clock::now() - start;
    {
        std::unique_lock<std::mutex> lock(state.m);
        state.changed.wait_until(lock, Clock::now() + std::chrono::seconds(10),
                                 [&] { return state.inputs.size() >= 3 && state.dones == 1; });
    }
    echoing.store(false);
    echo.join();

    ASSERT_EQ(got.size(), size_t(length) + 3);
    auto clock = std::find(got.begin(), got.end(), 0xF8);
    ASSERT_NE(clock, got.end());
    size_t at = size_t(clock - got.begin());
    EXPECT_GT(at, 0u);
    EXPECT_LT(at, size_t(length));
    std::vector<int> rest = got;
    rest.erase(rest.begin() + long(at));
    std::vector<int> expected(bytes.begin(), bytes.end());
    for (int& b : expected) b &= 0xFF;
    expected.push_back(0xC2);
    expected.push_back(0x06);
    EXPECT_TRUE(rest == expected);
    // Byte k leaves no earlier than k / rate after the first.
    EXPECT_GE(std::chrono::duration<double>(took).count(), double(length - 1) / rate);

    std::lock_guard<std::mutex> lock(state.m);
    EXPECT_EQ(state.dones, 1);
    EXPECT_EQ(state.done_node, 5u);
    EXPECT_EQ(state.done_header, uintptr_t(&h));
    EXPECT_TRUE(__atomic_load_n(&h.flags, __ATOMIC_ACQUIRE) & MHDR_DONE);
    EXPECT_EQ(si->long_sends_lost.load(), 0u);
    EXPECT_EQ(state.inputs,
              (std::vector<std::string>{"F8", "sysex " + std::to_string(length) + " bytes", "C2 06"}));
    EXPECT_TRUE(state.sysex_in == std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SerialLongSendTest, ::testing::Values(1024u, 65536u));

struct BadPath {
    const char* path;
    const char* warning;
};

class SerialBadPathTest : public SerialPtyTest, public ::testing::WithParamInterface<BadPath> {};

TEST_P(SerialBadPathTest, ReportsTheFailedStepAndTheReaderStillEnds) {
    setenv("ZINDO_COM9", GetParam().path, 1);
    make();
    si->open_input(0);
    si->open_output(0);
    si->write(0, 0x403C90);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(shut_down_within(si, std::chrono::seconds(5)));
    si = nullptr;
    std::string text = reports();
    EXPECT_NE(text.find(std::string("Warning: ") + GetParam().warning + "\n"), std::string::npos)
        << text;
    // The port is not used: one Warning says so, and neither the sends nor
    // the reader nor the attempts to open it again add any.
    EXPECT_EQ(text, std::string("Warning: ") + GetParam().warning + "\n");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Paths, SerialBadPathTest,
                         ::testing::Values(BadPath{"/nonexistent/ttyZ", "Error opening COM9"},
                                           BadPath{"/dev/null", "Error getting COM9 state"}),
                         test_support::named_by(&BadPath::path));
// clang-format on

// The writer's watch for a missing port: only what happens on the way to the
// path counts, a folder that is missing is waited for in the folder above,
// and each change is said once (no storm of events from the watch itself).
TEST(SerialPathWatch, SaysWhenThePathMayHaveComeBackAndOnlyThen) {
    std::string dir = std::string("/tmp/zindo_serial_watch_") + std::to_string(getpid());
    std::string sub = dir + "/by-id";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    setenv("ZINDO_COM9", (sub + "/ttyMIDI").c_str(), 1);
    SerialPort port;
    port.watch_path("COM9");
    auto events_within = [&](int tries) {
        int n = 0;
        for (int i = 0; i < tries; ++i) n += (port.wait_writer(50000000) & serial_path_event) != 0;
        return n;
    };
    EXPECT_EQ(events_within(1), 0);
    ::close(::open((dir + "/unrelated").c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_EQ(events_within(2), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    EXPECT_EQ(events_within(3), 1);
    ::close(::open((sub + "/ttyMIDI").c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_EQ(events_within(3), 1);
    port.wake_writer();
    EXPECT_EQ(port.wait_writer(-1), serial_woken);
    port.unwatch_path();
    unsetenv("ZINDO_COM9");
    ::unlink((sub + "/ttyMIDI").c_str());
    ::rmdir(sub.c_str());
    ::unlink((dir + "/unrelated").c_str());
    ::rmdir(dir.c_str());
}

TEST(ResolveSerialPort, NamesLeadToDevicePaths) {
    setenv("ZINDO_COM3", "/dev/ttyUSB0", 1);
    setenv("ZINDO_COM4", "", 1);   // empty: as if unset
    const struct {
        const char* name;
        const char* path;
    } cases[] = {
        {"COM1", "/dev/ttyS0"},   {"COM12", "/dev/ttyS11"}, {"COM3", "/dev/ttyUSB0"},
        {"COM4", "/dev/ttyS3"},   {"COM0", "COM0"},         {"COMA", "COMA"},
        {"COM-1", "COM-1"},       {"COM1x", "COM1x"},       {"/dev/ttyACM0", "/dev/ttyACM0"},
    };
    for (const auto& c : cases) {
        char path[64];
        EXPECT_TRUE(resolve_serial_port(c.name, path, sizeof path)) << c.name;
        EXPECT_STREQ(path, c.path) << c.name;
    }
    // A path that does not fit is refused whole, never cut.
    char path[13];
    setenv("ZINDO_COM3", "/dev/ttyUSB10", 1);
    EXPECT_FALSE(resolve_serial_port("COM3", path, sizeof path));
    EXPECT_STREQ(path, "");
    setenv("ZINDO_COM3", "/dev/ttyUSB1", 1);
    EXPECT_TRUE(resolve_serial_port("COM3", path, sizeof path));
    EXPECT_STREQ(path, "/dev/ttyUSB1");
    unsetenv("ZINDO_COM3");
    unsetenv("ZINDO_COM4");
}

}  // namespace
