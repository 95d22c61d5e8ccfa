// The text window seen through an output hook that can hold the writer thread
// inside its first write, so that the ring's contents at that moment decide
// what the hook receives next.
#include "base/text_win.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Piece {
    std::string text;
    int kind;
    bool operator==(const Piece& o) const { return text == o.text && kind == o.kind; }
};

std::ostream& operator<<(std::ostream& os, const Piece& p) { return os << '{' << p.text << ", " << p.kind << '}'; }

// The hook's state is process-wide because the hook is a plain function.
std::mutex hook_mutex;
std::condition_variable hook_changed;
std::vector<Piece> pieces;
bool holding = false;
int entered = 0;

int capture_hook(const char* text, int kind) {
    std::unique_lock<std::mutex> lock(hook_mutex);
    // Only the first call is held: the writer thread then sits in it, while
    // the window's own direct writes at close still get through.
    if (++entered == 1) {
        hook_changed.notify_all();
        hook_changed.wait(lock, [] { return !holding; });
    }
    pieces.push_back({text, kind});
    hook_changed.notify_all();
    return 0;
}

void print_kind(text_win& w, int kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    w.vprint(kind, format, args);
    va_end(args);
}

class TextWinTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> lock(hook_mutex);
        pieces.clear();
        holding = false;
        entered = 0;
    }
    void TearDown() override { release(); }

    // Opens the window and parks its writer inside the hook with a piece "x",
    // so that what is printed next stays in the ring.
    void open_held(text_win& w) {
        w.open(capture_hook);
        {
            std::lock_guard<std::mutex> lock(hook_mutex);
            holding = true;
        }
        print(&w, "x");
        std::unique_lock<std::mutex> lock(hook_mutex);
        ASSERT_TRUE(hook_changed.wait_for(lock, std::chrono::seconds(10), [] { return entered > 0; }));
    }

    static void release() {
        std::lock_guard<std::mutex> lock(hook_mutex);
        holding = false;
        hook_changed.notify_all();
    }

    static std::vector<Piece> received() {
        std::lock_guard<std::mutex> lock(hook_mutex);
        return pieces;
    }

    static bool wait_for_pieces(size_t n) {
        std::unique_lock<std::mutex> lock(hook_mutex);
        return hook_changed.wait_for(lock, std::chrono::seconds(20), [n] { return pieces.size() >= n; });
    }
};

TEST_F(TextWinTest, PiecesOfOneKindShareTheLastPendingSlot) {
    text_win w;
    open_held(w);
    print(&w, "abc");
    print(&w, "def");
    release();
    w.close();
    EXPECT_EQ(received(), (std::vector<Piece>{{"x", 0}, {"abcdef", 0}}));
}

TEST_F(TextWinTest, AKindChangeStartsANewSlot) {
    text_win w;
    open_held(w);
    text_win* sink = &w;
    print(&w, "abc");
    report_warning(&sink, "def");
    print(&w, "ghi");
    release();
    w.close();
    EXPECT_EQ(received(), (std::vector<Piece>{{"x", 0}, {"abc", 0}, {"Warning: def\n", 1}, {"ghi", 0}}));
}

TEST_F(TextWinTest, LongTextIsCutIntoSlotsOf127) {
    text_win w;
    open_held(w);
    std::string text(300, 'a');
    for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
    print(&w, "%s", text.c_str());
    release();
    w.close();
    std::vector<Piece> got = received();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1].text, text.substr(0, 127));
    EXPECT_EQ(got[2].text, text.substr(127, 127));
    EXPECT_EQ(got[3].text, text.substr(254));
}

TEST_F(TextWinTest, AppendsOnlyWhatFitsBehindThePendingText) {
    // 100 pending + 27 more is 127: it fits; one more character does not.
    text_win w;
    open_held(w);
    print(&w, "%s", std::string(100, 'a').c_str());
    print(&w, "%s", std::string(27, 'b').c_str());
    print(&w, "c");
    release();
    w.close();
    std::vector<Piece> got = received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].text, std::string(100, 'a') + std::string(27, 'b'));
    EXPECT_EQ(got[2].text, "c");
}

TEST_F(TextWinTest, CarriageReturnsBecomeLineFeeds) {
    text_win w;
    w.open(capture_hook);
    print(&w, "a\rb\r\n");
    w.close();
    EXPECT_EQ(received(), (std::vector<Piece>{{"a\nb\n\n", 0}}));
}

// A cut text still ends its line, so that the next one is not glued to it.
TEST_F(TextWinTest, TextOf2048CharactersOrMoreIsCutAt2047) {
    text_win w;
    w.open(capture_hook);
    std::string text(5000, 'q');
    text[2046] = 'E';
    print(&w, "%s", text.c_str());
    w.close();
    std::string all;
    for (const Piece& p : received()) all += p.text;
    EXPECT_EQ(all, text.substr(0, 2046) + "\n");
}

TEST_F(TextWinTest, ReportsArePrefixMessageAndLineEndInOnePiece) {
    struct Case {
        void (*report)(text_win**, const char*, ...);
        const char* expected;
        int kind;
    };
    const Case cases[] = {
        {report_error, "Error: m 7\n", text_error},
        {report_info, "Info: m 7\n", text_normal},
        {report_warning, "Warning: m 7\n", text_warning},
    };
    for (const Case& c : cases) {
        SetUp();
        text_win w;
        open_held(w);
        text_win* sink = &w;
        c.report(&sink, "m %d", 7);
        release();
        w.close();
        EXPECT_EQ(received(), (std::vector<Piece>{{"x", 0}, {c.expected, c.kind}})) << c.expected;
    }
}

TEST_F(TextWinTest, AFullRingHoldsTheMainThreadUntilThereIsRoomAndLosesNothing) {
    // The thread that made the window (here the test's, in the program the
    // main thread) waits for room.
    text_win w;
    open_held(w);
    // Alternating kinds keep each piece in a slot of its own: 32 fill the ring.
    for (int i = 0; i < text_win::slot_count; ++i) print_kind(w, i % 2, "%d", i);
    std::atomic<bool> released{false};
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        released.store(true);
        release();
    });
    // The last pending slot holds a warning, so this plain text needs a free one.
    print(&w, "late");
    EXPECT_TRUE(released.load()) << "the printer went on although every slot was pending";
    releaser.join();
    w.close();

    std::vector<Piece> got = received();
    ASSERT_EQ(got.size(), 34u);
    for (int i = 0; i < text_win::slot_count; ++i) EXPECT_EQ(got[size_t(i) + 1], (Piece{std::to_string(i), i % 2}));
    EXPECT_EQ(got[33], (Piece{"late", 0}));
    EXPECT_EQ(w.dropped_chars(), 0u);
}

TEST_F(TextWinTest, AFullRingDropsTheTextOfAnyOtherThreadAndTheWriterSaysHowMuch) {
    text_win w;
    open_held(w);
    for (int i = 0; i < text_win::slot_count; ++i) print_kind(w, i % 2, "%d", i);
    // A thread that must not wait for the console: its texts are lost whole
    // (the second one too, although the first left no trace), and it returns.
    std::thread other([&] {
        print(&w, "lost!");
        print(&w, "%s", std::string(300, 'z').c_str());
    });
    other.join();
    EXPECT_EQ(w.dropped_chars(), 305u);
    release();
    ASSERT_TRUE(wait_for_pieces(34));
    // Room again: the word about the loss ends the line the ring's texts
    // left open, and what comes next is written as usual, on a line of its own.
    std::thread later([&] { print(&w, "after"); });
    later.join();
    w.close();

    std::vector<Piece> got = received();
    ASSERT_EQ(got.size(), 35u);
    for (int i = 0; i < text_win::slot_count; ++i)
        EXPECT_EQ(got[size_t(i) + 1], (Piece{std::to_string(i), i % 2}));
    EXPECT_EQ(got[33], (Piece{"\nWarning: 305 characters of output dropped: the console was not keeping up\n",
                              text_warning}));
    EXPECT_EQ(got[34], (Piece{"after", 0}));
}

TEST_F(TextWinTest, AReportRepeatedMoreThanTenTimesASecondIsSummedUpOnceASecond) {
    text_win w;
    w.open(capture_hook);
    text_win* sink = &w;
    // A task's reports (on a thread of its own); the main thread's own are
    // never held back.
    std::thread task([&] {
        for (int i = 0; i < 25; ++i) {
            report_warning(&sink, "invalid output node %u", 0u);
            // Another report is not held back.
            if (i % 5 == 0) report_warning(&sink, "other %d", i);
        }
    });
    task.join();
    for (int i = 0; i < 12; ++i) report_warning(&sink, "from main %d", 1);
    const char* summary = "Warning: \"invalid output node 0\" came 15 more times in the last second\n";
    auto all = [] {
        std::string text;
        for (const Piece& p : received()) text += p.text;
        return text;
    };
    auto count = [](const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    // The summary comes without a further report, a second after the first.
    for (int i = 0; i < 400 && all().find(summary) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    w.close();
    std::string text = all();
    EXPECT_EQ(count(text, "Warning: invalid output node 0\n"), 10) << text;
    EXPECT_EQ(count(text, summary), 1) << text;
    for (int i = 0; i < 25; i += 5) EXPECT_EQ(count(text, "Warning: other " + std::to_string(i) + "\n"), 1);
    EXPECT_EQ(count(text, "Warning: from main 1\n"), 12);
}

TEST_F(TextWinTest, ConcurrentPrintersKeepEachThreadsOrderAndCountWhatIsLost) {
    text_win w;
    w.open(capture_hook);
    constexpr int threads = 4;
    constexpr int lines = 300;
    std::vector<std::thread> printers;
    for (int t = 0; t < threads; ++t) {
        printers.emplace_back([&w, t] {
            for (int i = 0; i < lines; ++i) print(&w, "%d:%d\n", t, i);
        });
    }
    for (std::thread& p : printers) p.join();
    w.close();

    // Threads other than the window's maker never wait: a line that found
    // the ring full is lost whole and counted, and the writer says so.
    std::string all;
    for (const Piece& p : received())
        if (p.text.rfind("Warning: ", 0) != 0) all += p.text;
    size_t printed = 0;
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < lines; ++i) printed += std::to_string(t).size() + std::to_string(i).size() + 2;
    EXPECT_EQ(all.size() + w.dropped_chars(), printed);
    int next[threads] = {};
    size_t start = 0;
    for (size_t end = all.find('\n'); end != std::string::npos; start = end + 1, end = all.find('\n', start)) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(all.c_str() + start, "%d:%d", &t, &i), 2);
        ASSERT_TRUE(t >= 0 && t < threads);
        EXPECT_GE(i, next[t]) << "thread " << t;
        next[t] = i + 1;
    }
    if (w.dropped_chars() == 0) {
        for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], lines);
    }
}

// Two threads print long lines, whole and in pieces, while the console takes
// nothing: the ring fills and their texts are cut and dropped. Whatever
// reaches the console, every line holds one thread's text only, and a line
// cut for want of room ends with its line end.
TEST_F(TextWinTest, LinesOfTwoThreadsThroughAStalledConsoleNeverHoldPartOfEachOther) {
    text_win w;
    open_held(w);
    print(&w, "\n");
    auto printer = [&w](char c) {
        std::string line(300, c);
        for (int i = 0; i < 20; ++i) {
            print(&w, "%s\n", line.c_str());
            // A line in three pieces, as the message printer writes some.
            print(&w, "%c%c", c, c);
            print(&w, "%s", line.substr(0, 150).c_str());
            print(&w, "%c\n", c);
        }
    };
    std::thread a(printer, 'a'), b(printer, 'b');
    std::thread releaser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release();
    });
    a.join();
    b.join();
    releaser.join();
    w.close();
    std::string all;
    for (const Piece& p : received()) all += p.text;
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), '\n');
    size_t start = 0;
    int lines = 0;
    for (size_t end = all.find('\n'); end != std::string::npos; start = end + 1, end = all.find('\n', start)) {
        std::string line = all.substr(start, end - start);
        if (line.empty() || line == "x" || line.rfind("Warning: ", 0) == 0) continue;
        ++lines;
        EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos) << line;
    }
    EXPECT_GT(lines, 0);
}

TEST_F(TextWinTest, CloseWarnsOnlyWhenTheWriterDoesNotEnd) {
    {
        text_win w;
        w.open(capture_hook);
        print(&w, "a");
        w.close();
        EXPECT_EQ(received(), (std::vector<Piece>{{"a", 0}}));
    }
    SetUp();
    // A writer stuck in its output for over a second. The window must outlive
    // the thread that is let go, so it is never destroyed.
    static text_win* stuck = new text_win;
    open_held(*stuck);
    stuck->close();
    std::vector<Piece> got = received();
    EXPECT_EQ(got, (std::vector<Piece>{{"Warning: text_win thread failed to exit\n", 1}}));
    release();
    ASSERT_TRUE(wait_for_pieces(2));
    EXPECT_EQ(received()[1], (Piece{"x", 0}));
}

TEST_F(TextWinTest, TheFirstPrintOpensTheWindowOnTheConsole) {
    text_win w;
    ::testing::internal::CaptureStdout();
    print(&w, "plain %s\n", "text");
    w.close();
    std::string out = ::testing::internal::GetCapturedStdout();
    // Under test, standard output is captured into a file: no colour codes.
    EXPECT_EQ(out, "plain text\n");
}

}  // namespace
