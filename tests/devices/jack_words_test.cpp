// libjack's words: what its error and info functions are given reaches the
// run's log through the device layer's store ("JACK said: ..."), in order,
// visible characters only, the lines that found the store full counted; and
// a failed jack_client_open prints nothing on the console.
#include "devices/jack_words.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/midi_device.h"

namespace {

std::string taken() {
    static char text[8192];
    midi_device_library_words(text, sizeof text);
    return text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(LibjackWords, AClientThatFindsNoServerIsToldInTheLogAndNothingReachesTheConsole) {
    take_libjack_words();
    taken();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    jack_status_t status;
    jack_client_t* c = jack_client_open("zindo words probe", JackOptions(JackNoStartServer | JackServerName),
                                        &status, "zindo_absent_words_server");
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(c, nullptr);
    EXPECT_TRUE(status & JackServerFailed);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "");
    std::vector<std::string> said = lines_of(taken());
    ASSERT_FALSE(said.empty());
    bool error_seen = false;
    for (const std::string& line : said) {
        EXPECT_EQ(line.rfind("JACK said", 0), 0u) << line;
        error_seen = error_seen || line.rfind("JACK said: ", 0) == 0;
    }
    EXPECT_TRUE(error_seen);
    ASSERT_NE(libjack_first_error(), nullptr);
    EXPECT_EQ(taken(), "");  // each line is said once
}

TEST(LibjackWords, LinesAreKeptInOrderVisibleAndCutAndTheRestCounted) {
    take_libjack_words();
    taken();
    jack_error_callback("Cannot connect to server socket err = No such file or directory");
    jack_info_callback("jack_client_new: deprecated");
    jack_error_callback(
        "a name from outside \x1b[2J\xc2\x9b"
        "31m");
    jack_error_callback("two lines\nthe second is not kept");
    jack_error_callback(std::string(500, 'x').c_str());
    std::vector<std::string> said = lines_of(taken());
    ASSERT_EQ(said.size(), 5u);
    EXPECT_EQ(said[0], "JACK said: Cannot connect to server socket err = No such file or directory");
    EXPECT_EQ(said[1], "JACK said (info): jack_client_new: deprecated");
    EXPECT_EQ(said[2], "JACK said: a name from outside ?[2J??31m");
    EXPECT_EQ(said[3], "JACK said: two lines");
    EXPECT_EQ(said[4], "JACK said: " + std::string(199, 'x'));

    // More than the store holds between two reads: the first ones are kept.
    for (int i = 0; i < 40; ++i) jack_error_callback(("line " + std::to_string(i)).c_str());
    said = lines_of(taken());
    ASSERT_GE(said.size(), 2u);
    unsigned kept = unsigned(said.size()) - 1;
    for (unsigned i = 0; i < kept; ++i) EXPECT_EQ(said[i], "JACK said: line " + std::to_string(i));
    EXPECT_EQ(said.back(), "JACK said " + std::to_string(40 - kept) + " more lines, not kept");
    EXPECT_EQ(taken(), "");

    // A reader with little room: whole lines only, the rest left for the next.
    for (const char* line : {"first", "second", "third"}) jack_error_callback(line);
    char small[100];
    midi_device_library_words(small, sizeof small);
    EXPECT_STREQ(small, "JACK said: first\nJACK said: second\n");
    EXPECT_EQ(taken(), "JACK said: third\n");
}

// libjack's threads write at once while the main thread reads: every line is
// either said, in its writer's order, or counted.
TEST(LibjackWords, WritersAtOnceLoseNothingUncounted) {
    take_libjack_words();
    taken();
    constexpr int writers = 4, each = 2000;
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([w, &done] {
            for (int i = 0; i < each; ++i)
                jack_error_callback(("w" + std::to_string(w) + " " + std::to_string(i)).c_str());
            done.fetch_add(1);
        });
    long said = 0, counted = 0;
    int last[writers] = {-1, -1, -1, -1};
    auto read = [&] {
        for (const std::string& line : lines_of(taken())) {
            int w = 0, i = 0;
            unsigned long long n = 0;
            if (std::sscanf(line.c_str(), "JACK said: w%d %d", &w, &i) == 2) {
                ASSERT_GE(w, 0);
                ASSERT_LT(w, writers);
                EXPECT_GT(i, last[w]) << line;
                last[w] = i;
                ++said;
            } else {
                ASSERT_EQ(std::sscanf(line.c_str(), "JACK said %llu more", &n), 1) << line;
                counted += long(n);
            }
        }
    };
    while (done.load() < writers) read();
    for (std::thread& t : threads) t.join();
    read();
    EXPECT_EQ(said + counted, long(writers) * each);
    EXPECT_GT(said, 0);
}

}  // namespace
