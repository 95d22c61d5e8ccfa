// The MIDIator driver over the real termios port, with a pseudo-terminal pair
// standing in for the serial line: ZINDO_COM9 points at the slave side and the
// test plays the interface on the master side. A pty refuses the modem lines,
// which must give the line Warnings and nothing worse.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/text_win.h"
#include "midi/serial_interface.h"
#include "platform/serial_port.h"
#include "tests/support/byte_cases.h"
#include "tests/support/case_names.h"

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

// Deletes the interface on a helper thread: false when that did not finish in
// time (the helper and the object are then abandoned, so the test fails
// instead of hanging).
bool shut_down_within(SerialInterface* si, std::chrono::seconds limit) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread helper([si, done] {
        delete si;
        done->store(true);
    });
    auto deadline = Clock::now() + limit;
    while (!done->load() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!done->load()) {
        helper.detach();
        return false;
    }
    helper.join();
    return true;
}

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
    // Reads what reached the master side until n bytes came or time ran out.
    std::vector<int> read_master(size_t n) {
        std::vector<int> got;
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (got.size() < n && Clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            unsigned char buffer[64];
            ssize_t k = ::read(master, buffer, sizeof buffer);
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
        static const std::regex line_warning("Warning: Failed to (set|clear) (RTS|DTR) on COM9");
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
}

// The far side of the line closes (an adapter unplugged) while the reader
// runs and an output is open: one Warning, sends go nowhere quietly, and the
// next opening of the input finds the adapter again under its name.
TEST_F(SerialPtyTest, ALostLineIsReportedOnceAndOpenedAgainAfterwards) {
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
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!si->port->lost() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(si->port->lost());
    for (int i = 0; i < 5; ++i) si->write(0, 0x403C90);

    // Plugged in again: a new line under the same name.
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    ::unlink(link.c_str());
    ASSERT_EQ(symlink(ptsname(master), link.c_str()), 0);
    si->close_input(0);  // Return: the output stays open, and so does the port
    si->open_input(0);  // the next parser start
    si->write(0, 0x403E90);
    EXPECT_EQ(read_master(3), (std::vector<int>{0x90, 0x3E, 0x40}));
    write_master({0x80, 0x3E, 0x00});
    EXPECT_EQ(wait_for_words(2), (std::vector<uint32_t>{0x403C90, 0x003E80}));
    std::string text = reports();
    ::unlink(link.c_str());
    size_t lost = 0;
    for (size_t at = text.find("hung up"); at != std::string::npos; at = text.find("hung up", at + 1)) ++lost;
    EXPECT_EQ(lost, 1u) << text;
    EXPECT_EQ(text.find("unable to write"), std::string::npos) << text;
    EXPECT_NE(text.find("Warning: COM9 hung up or went away; it is opened again at the next parser start\n"),
              std::string::npos)
        << text;
}

// With outputs alone, a send finds the loss: one Warning, no Warning per
// byte, and the port comes back when the next parser starts.
TEST_F(SerialPtyTest, AnOutputFindsTheLossAndThePortComesBackAtTheNextStart) {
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
    for (int i = 0; i < 5; ++i) si->write(2, 0x403C90 + (i << 8));
    EXPECT_TRUE(si->port->lost());
    // Still unplugged at the next start: said, and sends stay quiet.
    ::unlink(link.c_str());
    si->reopen_if_lost();
    for (int i = 0; i < 5; ++i) si->write(2, 0x403C90 + (i << 8));
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    ::unlink(link.c_str());
    ASSERT_EQ(symlink(ptsname(master), link.c_str()), 0);
    si->reopen_if_lost();  // as the service does when a parser starts
    si->write(2, 0x06C0);
    EXPECT_EQ(read_master(2), (std::vector<int>{0xC0, 0x06}));
    std::string text = reports();
    ::unlink(link.c_str());
    EXPECT_EQ(text.find("unable to write"), std::string::npos) << text;
    const std::string lost = "Warning: COM9 hung up or went away; it is opened again at the next parser start\n";
    const std::string absent = "Warning: Error opening COM9\n";
    size_t at = text.find(lost);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find("hung up", at + lost.size()), std::string::npos) << text;
    ASSERT_EQ(text.substr(at + lost.size(), absent.size()), absent) << text;
    // Before the loss and after the return the line Warnings of a pty; none
    // in between.
    expect_only_line_warnings(text.substr(0, at) + text.substr(at + lost.size() + absent.size()));
}

struct BadPath {
    const char* path;
    const char* warning;
    bool writes_fail;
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
    EXPECT_EQ(text.find("Error opening COM9"), text.rfind("Error opening COM9")) << text;
    EXPECT_EQ(text.find("Warning: unable to write to COM9\n") != std::string::npos,
              GetParam().writes_fail)
        << text;
    // Reads of a port that is no terminal fail; they are reported once.
    EXPECT_EQ(text.find("Error occurred reading byte from COM9"),
              text.rfind("Error occurred reading byte from COM9"))
        << text;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Paths, SerialBadPathTest,
                         ::testing::Values(BadPath{"/nonexistent/ttyZ", "Error opening COM9", true},
                                           BadPath{"/dev/null", "Error getting COM9 state",
                                                   false}),
                         test_support::named_by(&BadPath::path));
// clang-format on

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
