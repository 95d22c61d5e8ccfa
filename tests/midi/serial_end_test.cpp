// The end of the service with several MIDIators whose lines are stalled: each
// line is a pseudo-terminal whose far side never reads (its buffer is full
// before the first message), with messages queued to an output of each. The
// closing of every output gives them all one second together: the lines
// end within it in all, not a second each, and each says what it dropped in
// its own Warning.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "midi_env.h"
#include "platform/losses.h"
#include "tests/support/stalled_pty.h"

namespace midi_test {
namespace {

using Clock = std::chrono::steady_clock;

// A pty whose far side never reads.
struct StalledLine {
    int master = -1;
    int filler = -1;
    std::string slave;
    StalledLine() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        slave = ptsname(master);
        filler = test_support::fill_until_stalled(slave);
    }
    ~StalledLine() {
        if (filler >= 0) ::close(filler);
        if (master >= 0) ::close(master);
    }
    bool ready() const { return filler >= 0; }
};

class SerialEndTest : public ServiceTest {
protected:
    static constexpr const char* ports = "34567";
    void TearDown() override {
        ServiceTest::TearDown();
        for (const char* p = ports; *p != '\0'; ++p) unsetenv((std::string("ZINDO_COM") + *p).c_str());
    }
};

TEST_F(SerialEndTest, StalledLinesEndTogetherWithinTheSecondEachWithItsWarning) {
    const int count = int(std::strlen(ports));
    std::vector<std::unique_ptr<StalledLine>> lines;
    for (int k = 0; k < count; ++k) {
        lines.push_back(std::make_unique<StalledLine>());
        ASSERT_TRUE(lines.back()->ready());
        setenv((std::string("ZINDO_COM") + ports[k]).c_str(), lines.back()->slave.c_str(), 1);
    }
    std::strcpy(settings.serial_ports, ports);
    fake_midi_install({"Keys In"}, {"Synth Out"});
    set_serial_port_factory(nullptr);  // the real termios port
    midi = std::make_unique<MIDIsvc>(&settings, &big_lock, &sink);
    reports();

    LossCounts before = loss_counts();
    const int messages = 50;
    for (int k = 0; k < count; ++k) {
        std::string name = std::string("MIDIator MS-124W output 1 on COM") + ports[k];
        int n = 0;
        while (n < output_table->count && name != output_table->items[n].name) ++n;
        ASSERT_LT(n, output_table->count) << name;
        chosen_output = uint8_t(n);
        ASSERT_EQ(midi->open_output(), n);
        for (int i = 0; i < messages; ++i) {
            Message m;
            // Volume: nothing left sounding for the end to release.
            m.status = uint8_t(0xB0 | (i & 1));
            m.data1 = 7;
            m.data2 = 0x40;
            m.node = uint8_t(n);
            midi->send(&m);
        }
    }
    auto start = Clock::now();
    midi->close_outputs();
    auto took = Clock::now() - start;

    // One second for them all (a second each would be five), with room for
    // a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(4));
    LossCounts lost = loss_counts().since(before);
    EXPECT_EQ(lost.n[size_t(LossKind::output_not_taken)], uint64_t(count * messages));
    // Each line's Warning once, in the order the lines closed.
    std::string text = reports();
    std::regex told(
        "Warning: COM([0-9]) took nothing more for 1000 ms while it closed: [0-9]+ messages? to it "
        "dropped\n");
    std::string order;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), told); it != std::sregex_iterator(); ++it)
        order += (*it)[1].str();
    EXPECT_EQ(order, ports) << text;
}

}  // namespace
}  // namespace midi_test
