// Stop signals and the interruptible read of standard input, in-process:
// standard input is a pipe of the test's own, and the signal is sent to this
// process, whose handler only marks it.
#include "platform/signals.h"
#include "platform/wake_fd.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

class SignalsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe(fds_), 0);
        saved_stdin_ = dup(STDIN_FILENO);
        ASSERT_EQ(dup2(fds_[0], STDIN_FILENO), STDIN_FILENO);
        close(fds_[0]);
        stop_signals_install();
    }
    void TearDown() override {
        stop_signals_restore();
        if (fds_[1] >= 0) close(fds_[1]);
        dup2(saved_stdin_, STDIN_FILENO);
        close(saved_stdin_);
    }
    void type(const std::string& text) {
        ASSERT_EQ(write(fds_[1], text.data(), text.size()), ssize_t(text.size()));
    }
    void end_input() {
        close(fds_[1]);
        fds_[1] = -1;
    }

    int fds_[2] = {-1, -1};
    int saved_stdin_ = -1;
};

TEST_F(SignalsTest, LinesAreReadAsFgetsReadsThem) {
    type("12\nabcdefgh\nlast");
    end_input();
    char line[6];
    EXPECT_EQ(read_input_line(line, sizeof line), InputResult::line);
    EXPECT_STREQ(line, "12\n");
    EXPECT_EQ(read_input_line(line, sizeof line), InputResult::line);
    EXPECT_STREQ(line, "abcde");  // the rest stays for the next read
    EXPECT_EQ(read_input_line(line, sizeof line), InputResult::line);
    EXPECT_STREQ(line, "fgh\n");
    EXPECT_EQ(read_input_line(line, sizeof line), InputResult::line);
    EXPECT_STREQ(line, "last");
    EXPECT_EQ(read_input_line(line, sizeof line), InputResult::end);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(stop_signal_received(), 0);
}

TEST_F(SignalsTest, AStopSignalEndsAWaitForInputAndEveryLaterOne) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        stop_signals_install();  // forgets the signal of the round before
        std::thread sender([signal] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            kill(getpid(), signal);
        });
        char line[80];
        EXPECT_EQ(read_input_line(line, sizeof line), InputResult::stopped);
        sender.join();
        EXPECT_EQ(stop_signal_received(), signal);
        // Input that comes afterwards is not read: the program is ending.
        type("1\n");
        EXPECT_EQ(read_input_line(line, sizeof line), InputResult::stopped);
        char drained[8];
        ASSERT_EQ(read(STDIN_FILENO, drained, sizeof drained), 2);
    }
}

// A wake-up from another thread ends a wait that has read nothing of a line,
// and is left for the waiter to take; one that comes during a line waits for
// its end, so that no answer is cut in two.
TEST_F(SignalsTest, AWakeEndsAWaitBetweenLinesOnly) {
    WakeFd wake;
    ASSERT_GE(wake.fd(), 0);
    EXPECT_FALSE(wake.take());
    char line[80];
    std::thread waker([&wake] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        wake.signal();
        wake.signal();  // two before a take are one
    });
    EXPECT_EQ(read_input_line(line, sizeof line, &wake), InputResult::woken);
    waker.join();
    EXPECT_STREQ(line, "");
    EXPECT_EQ(read_input_line(line, sizeof line, &wake), InputResult::woken);  // not taken yet
    EXPECT_TRUE(wake.take());
    EXPECT_FALSE(wake.take());

    type("ab");
    std::thread rest([this, &wake] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        wake.signal();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        type("c\n");
    });
    // Woken before it read the "ab" (a loaded machine), it has read nothing.
    InputResult r;
    while ((r = read_input_line(line, sizeof line, &wake)) == InputResult::woken) wake.take();
    rest.join();
    EXPECT_EQ(r, InputResult::line);
    EXPECT_STREQ(line, "abc\n");
}

}  // namespace
