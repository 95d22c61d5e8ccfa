// RecorderParser over the fake backend: what reaches the input comes back
// from the file it writes at Return (read by the project's reader and by
// mido), at the times the input stamped; nothing recorded writes nothing; a
// take too long for its memory keeps what fitted; a full disk and a folder
// that cannot be written each draw one Warning, leave no part of a file under
// the take's name, and keep the take for the next Return.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "scores/midi_file.h"
#include "scores/recorder_parser.h"
#include "scores/take_journal.h"
#include "tests/scores/score_env.h"

namespace {

namespace fs = std::filesystem;
using score_test::captured;
using score_test::count_of;
using score_test::ScoreEnv;
using score_test::wait_for;

// One recorded event: its time in microseconds from the first and its bytes.
struct Recorded {
    int64_t us;
    std::vector<uint8_t> bytes;
    bool operator==(const Recorded& o) const { return us == o.us && bytes == o.bytes; }
};

std::string listing(const std::vector<Recorded>& events) {
    std::string s;
    for (const Recorded& e : events) {
        s += std::to_string(e.us);
        char b[4];
        for (uint8_t v : e.bytes) {
            std::snprintf(b, sizeof b, " %02X", v);
            s += b;
        }
        s += "\n";
    }
    return s;
}

// The take as the project's reader reads it: format 0, the take's division and
// tempo, the messages with their times, ended.
std::vector<Recorded> read_take(const std::string& path) {
    text_win window;
    text_win* sink = &window;
    file_running_status = 0;
    MidiFile f(path.c_str(), &sink);
    std::vector<Recorded> out;
    EXPECT_EQ(f.format, 0);
    EXPECT_EQ(f.division, take_division);
    EXPECT_EQ(f.track_count, 1);
    const EventList* list = f.events(0);
    if (list == nullptr) return out;
    const double us_per_tick = double(take_tempo_us) / take_division;
    for (int i = 0; i < list->count; ++i) {
        const Message& m = list->items[i];
        Recorded r{int64_t(std::llround(m.time * us_per_tick)), {}};
        const ExtendedData* e = m.ext.get();
        if (e != nullptr && e->ed_type == ed_meta) {
            if (e->meta.type == 0x51) {
                EXPECT_EQ(e->meta.tempo, int32_t(take_tempo_us));
            }
            continue;
        }
        if (e != nullptr)
            r.bytes.assign(e->sysex.data, e->sysex.data + e->sysex.length);
        else
            r.bytes = {m.status, m.data1, m.data2};
        if (e == nullptr) r.bytes.resize(size_t(status_length(m.status)));
        out.push_back(r);
    }
    return out;
}

// The same through mido, from its own reading of the tempo and division.
std::vector<Recorded> read_take_with_mido(const std::string& path) {
    std::string script = R"(
import sys, mido
f = mido.MidiFile(sys.argv[1])
tempo = 500000
t = 0
for m in f.tracks[0]:
    t += m.time
    if m.is_meta:
        if m.type == 'set_tempo': tempo = m.tempo
        continue
    print(round(mido.tick2second(t, f.ticks_per_beat, tempo) * 1e6), m.hex())
)";
    std::ofstream("read_take.py") << script;
    std::string command = "/usr/bin/python3 read_take.py " + path + " > mido.out 2>&1";
    std::vector<Recorded> out;
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << "mido could not read the take";
        return out;
    }
    std::ifstream in("mido.out");
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        Recorded r{};
        words >> r.us;
        for (std::string b; words >> b;) r.bytes.push_back(uint8_t(std::stoi(b, nullptr, 16)));
        out.push_back(r);
    }
    return out;
}

std::vector<std::string> journals_here() {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(fs::current_path())) {
        std::string n = e.path().filename().string();
        if (n.size() > 8 && n.compare(n.size() - 8, 8, ".journal") == 0) names.push_back(n);
    }
    return names;
}

std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> takes_here() {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(fs::current_path())) {
        std::string n = e.path().filename().string();
        if ((n.rfind("take-", 0) == 0 && n.find(".journal") == std::string::npos) ||
            n.find(".part") != std::string::npos)
            names.push_back(n);
    }
    return names;
}

// A tmpfs mounted on a fresh folder and made current; skipped where mounting
// is not allowed.
class Mount {
public:
    Mount(const std::string& options) : path_(fs::current_path() / "mounted") {
        fs::create_directory(path_);
        ok_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (ok_) fs::current_path(path_);
    }
    ~Mount() {
        fs::current_path(path_.parent_path());
        if (ok_) umount(path_.c_str());
    }
    bool ok() const { return ok_; }

private:
    fs::path path_;
    bool ok_ = false;
};

class RecorderTest : public ScoreEnv {
protected:
    void TearDown() override {
        if (z) {
            ScoreEnv::TearDown();
        } else {
            dir.reset();
            fake_midi_remove();
        }
        recorder_reserve_bytes = size_t(64) << 20;
    }
    void start(const char* name = "RecorderParser") {
        for (int i = 0; i < parser_count(); ++i) {
            if (std::strcmp(parser_name(i), name) != 0) continue;
            z->install_parser(ParserHandle(parser_factory(i)(z.get())), name);
            return;
        }
        FAIL() << "no parser registered as " << name;
    }
    // Return: the parser goes and the after-run work is done before this
    // returns.
    std::string press_return() {
        size_t from = output().size();
        z->install_parser(ParserHandle(), "");
        z->midi.close_inputs();
        return output().substr(from);
    }
    uint32_t stamp_now() { return uint32_t(time_diff(clock_now(), z->midi.input_start_time)) / 2; }
    // Input at a stamp in ms from the input's start, handled before this returns.
    void inject(uint32_t word, uint32_t stamp) {
        ASSERT_TRUE(fake_inject_short(0, word, stamp));
        ASSERT_TRUE(wait_for([] { return input_queue_count() == 0; }));
    }
    void inject_sysex(const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(fake_inject_sysex(0, bytes));
        ASSERT_TRUE(wait_for([] { return input_queue_count() == 0; }));
    }
    static std::string take_name(const std::string& out) {
        std::smatch m;
        return std::regex_search(out, m,
                                 std::regex("(Recorded|Recovered a take of) \\d+ messages to "
                                            "(take-\\d{8}-\\d{6}(-\\d+)?\\.mid)(, [^\n]*)?\n"))
                   ? m[2].str()
                   : "";
    }
    // A phrase of every kind, the stamps 0.5 s apart; returns what it should
    // read back as (the sysex's time is checked apart: it is stamped when it
    // is put together).
    std::vector<Recorded> play_phrase() {
        uint32_t t0 = stamp_now() + 1;
        const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> shorts = {
            {0, {0x90, 60, 100}}, {7, {0xB0, 7, 90}}, {13, {0xE0, 0x00, 0x50}},
            {21, {0xC0, 5}},      {30, {0xD0, 77}},   {31, {0x80, 60, 64}},
        };
        std::vector<Recorded> expected;
        for (size_t i = 0; i < shorts.size(); ++i) {
            const std::vector<uint8_t>& b = shorts[i].second;
            inject(pack_short(b[0], b[1], b.size() > 2 ? b[2] : 0), t0 + shorts[i].first);
            expected.push_back({int64_t(shorts[i].first) * 1000, b});
            if (i == 2) inject(0xF8, t0 + 14);  // a clock byte between them
            if (i == 3) {
                inject_sysex({0xF0, 0x7D, 0x01, 0x02, 0x03, 0xF7});
                expected.push_back({-1, {0xF0, 0x7D, 0x01, 0x02, 0x03, 0xF7}});
            }
        }
        return expected;
    }
    static void expect_phrase(const std::vector<Recorded>& got, const std::vector<Recorded>& expected) {
        ASSERT_EQ(got.size(), expected.size()) << listing(got);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].bytes, expected[i].bytes) << i << "\n" << listing(got);
            // The short messages at the input's stamps, to the tick; the system
            // exclusive between its neighbours.
            if (expected[i].us >= 0) {
                EXPECT_EQ(got[i].us, expected[i].us) << i << "\n" << listing(got);
            }
            if (i > 0) {
                EXPECT_GE(got[i].us, got[i - 1].us) << i << "\n" << listing(got);
            }
        }
    }
};

TEST_F(RecorderTest, WhatReachedTheInputReadsBackFromTheTakeByTheReaderAndByMido) {
    start();
    std::vector<Recorded> expected = play_phrase();
    std::string out = press_return();
    std::string name = take_name(out);
    ASSERT_NE(name, "") << out;
    EXPECT_NE(out.find("Info: Recorded 7 messages to " + name), std::string::npos) << out;
    EXPECT_NE(out.find("Info: Left out 1 real-time message: a MIDI file has no place for them\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
    EXPECT_EQ(takes_here(), std::vector<std::string>{name});
    expect_phrase(read_take(name), expected);
    if (std::system("/usr/bin/python3 -c 'import mido' 2> /dev/null") != 0) GTEST_SKIP() << "no mido";
    EXPECT_EQ(listing(read_take_with_mido(name)), listing(read_take(name)));
}

TEST_F(RecorderTest, NothingRecordedWritesNoFileAndTwoTakesInOneSecondKeepBoth) {
    start();
    inject(0xFE, stamp_now());  // active sensing only
    std::string out = press_return();
    EXPECT_NE(out.find("Info: Recorded nothing: no file written\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Info: Left out 1 real-time message"), std::string::npos) << out;
    EXPECT_TRUE(takes_here().empty());

    std::vector<std::string> names;
    for (int i = 0; i < 2; ++i) {
        start();
        inject(pack_short(0x90, uint8_t(60 + i), 1), stamp_now());
        names.push_back(take_name(press_return()));
    }
    ASSERT_NE(names[0], "");
    ASSERT_NE(names[1], "");
    EXPECT_NE(names[0], names[1]);
    EXPECT_EQ(takes_here().size(), 2u);
    EXPECT_EQ(read_take(names[1])[0].bytes, (std::vector<uint8_t>{0x90, 61, 1}));
}

TEST_F(RecorderTest, ATakeTooLongForItsMemoryKeepsWhatFittedAndSaysSo) {
    recorder_reserve_bytes = 5 * 12;  // five short messages
    start();
    uint32_t t0 = stamp_now();
    for (int i = 0; i < 8; ++i) inject(pack_short(0x90, uint8_t(60 + i), 1), t0 + uint32_t(i));
    inject_sysex({0xF0, 0x01, 0xF7});
    std::string out = press_return();
    EXPECT_NE(
        out.find("Warning: The take was too long for the 60 bytes reserved for it: its last 4 messages were not "
                 "recorded\n"),
        std::string::npos)
        << out;
    std::string name = take_name(out);
    ASSERT_NE(name, "") << out;
    EXPECT_NE(out.find(name + ", 5 held notes released at its end\n"), std::string::npos) << out;
    std::vector<Recorded> got = read_take(name);
    ASSERT_EQ(got.size(), 10u) << listing(got);
    EXPECT_EQ(got[4].bytes, (std::vector<uint8_t>{0x90, 64, 1}));
    EXPECT_EQ(got[4].us, 4000);
    // The five held notes released at the take's end, after the last message.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(got[size_t(5 + i)].bytes, (std::vector<uint8_t>{0x80, uint8_t(60 + i), 64}));
        EXPECT_GE(got[size_t(5 + i)].us, 4000);
    }
}

TEST_F(RecorderTest, AFullDiskDrawsOneWarningLeavesNoPartAndTheNextReturnWritesTheTake) {
    Mount disk("size=16k");
    if (!disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
    {
        // Fill it up.
        std::ofstream filler("filler", std::ios::binary);
        std::vector<char> block(4096, 'x');
        for (int i = 0; i < 16 && filler; ++i) filler.write(block.data(), std::streamsize(block.size()));
    }
    start();
    std::vector<Recorded> expected = play_phrase();
    std::string out = press_return();
    EXPECT_EQ(count_of(out, "Warning"), 1) << out;
    std::string folder = fs::current_path().string();
    EXPECT_NE(out.find("Warning: Couldn't write the take of 7 messages to " + folder + "/take-"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(": No space left on device; it is kept in memory and tried again at the next Return\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Recorded"), std::string::npos) << out;
    EXPECT_TRUE(takes_here().empty());

    // Room again: the next Return, after a run of another parser, writes it.
    fs::remove("filler");
    start("print_parser");
    out = press_return();
    std::string name = take_name(out);
    ASSERT_NE(name, "") << out;
    EXPECT_EQ(count_of(out, "Warning"), 0) << out;
    expect_phrase(read_take(name), expected);
}

TEST_F(RecorderTest, AFolderThatCannotBeWrittenKeepsTheTakeUntilTheProgramEnds) {
    Mount folder("ro");
    if (!folder.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
    start();
    play_phrase();
    std::string out = press_return();
    EXPECT_EQ(count_of(out, "Warning"), 1) << out;
    EXPECT_NE(out.find(": Read-only file system; it is kept in memory and tried again at the next Return\n"),
              std::string::npos)
        << out;
    out = press_return();  // no parser: nothing happens
    EXPECT_EQ(count_of(out, "Warning"), 0) << out;
    start("print_parser");
    out = press_return();
    EXPECT_EQ(count_of(out, "Warning"), 1) << out;
    EXPECT_NE(out.find(": Read-only file system; it is kept in memory and tried once more at the next Return\n"),
              std::string::npos)
        << out;
    // The end of the program says that it is lost.
    z.reset();
    EXPECT_EQ(count_of(captured(), "Warning: A take of 7 messages was never written: it is lost\n"), 1)
        << captured();
}

// A journal as SIGKILL or a power cut leaves it: a copy taken mid-take of
// what is on the disk (the writer only ever adds to the file and syncs).
// Made into a take at the next start in its folder, it holds every message
// that arrived more than 0.5 s before, byte for byte and at the same times
// as the take written at Return; the held note is released at its end.
TEST_F(RecorderTest, AJournalLeftMidTakeBecomesTheTakeAtTheNextStart) {
    start();
    std::vector<Recorded> expected = play_phrase();
    inject(pack_short(0x90, 67, 80), stamp_now());  // held
    inject(pack_short(0xB1, 64, 127), stamp_now());  // the pedal down
    std::vector<std::string> journals = journals_here();
    ASSERT_EQ(journals.size(), 1u);
    // Once the writer has synced the nine (it does within 0.2 s; the
    // benchmark measures it), the copy is what a kill would leave.
    fs::create_directory("killed");
    ASSERT_TRUE(wait_for([&] {
        fs::copy_file(journals[0], fs::path("killed") / journals[0], fs::copy_options::overwrite_existing);
        JournalContents c;
        std::unique_ptr<Take> t(read_journal(file_bytes("killed/" + journals[0]), &c));
        return t && t->messages() == 9;
    }));
    inject(pack_short(0x90, 70, 1), stamp_now());  // after the "kill"
    std::string out = press_return();
    std::string name = take_name(out);
    ASSERT_NE(name, "") << out;
    EXPECT_NE(out.find(name + ", 2 held notes released and the sustain pedal let up at its end\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(journals_here().empty()) << "the journal goes with Return";
    std::vector<Recorded> whole = read_take(name);

    fs::current_path("killed");
    size_t from = output().size();
    run_start_hooks(z.get());
    out = output().substr(from);
    std::string recovered = take_name(out);
    ASSERT_NE(recovered, "") << out;
    EXPECT_NE(out.find("Info: Recovered a take of 9 messages to " + recovered +
                       ", 1 held note released and the sustain pedal let up at its end\n"),
              std::string::npos)
        << out;
    // Named for the time the take began, as the take written at Return is.
    EXPECT_EQ(recovered.substr(0, 20), name.substr(0, 20));
    EXPECT_TRUE(journals_here().empty());
    std::vector<Recorded> got = read_take(recovered);
    // The same messages, the same times; then its own end.
    ASSERT_EQ(got.size(), 9u + 2u) << listing(got);
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(got[i], whole[i]) << i << "\n" << listing(got) << listing(whole);
    expect_phrase(std::vector<Recorded>(got.begin(), got.begin() + 7), expected);
    // The start in a folder with nothing left says nothing more.
    from = output().size();
    run_start_hooks(z.get());
    EXPECT_EQ(output().substr(from).find("take"), std::string::npos) << output().substr(from);
    fs::current_path("..");
}

// A journal cut in the middle of a record (its last block torn) or damaged
// in the middle gives what it holds before the damage, and says so; a
// journal a running take is writing is left alone.
TEST_F(RecorderTest, ADamagedJournalGivesWhatItHoldsUpToTheDamage) {
    start();
    // Six blocks of one message each (28 bytes): each message waits for the
    // writer to have synced it.
    for (int i = 0; i < 6; ++i) {
        inject(pack_short(i % 2 ? 0x80 : 0x90, uint8_t(60 + i / 2), 1), stamp_now());
        ASSERT_TRUE(wait_for([&] {
            std::vector<std::string> j = journals_here();
            return j.size() == 1 && fs::file_size(j[0]) == journal_header_bytes + size_t(i + 1) * 28;
        }));
    }
    std::string journal = journals_here().at(0);
    // While it records, the start hook leaves its journal alone.
    size_t from = output().size();
    run_start_hooks(z.get());
    EXPECT_EQ(output().substr(from).find("take"), std::string::npos) << output().substr(from);
    EXPECT_EQ(journals_here().size(), 1u);
    std::vector<uint8_t> bytes = file_bytes(journal);
    ASSERT_EQ(bytes.size(), journal_header_bytes + 6 * 28);
    press_return();

    struct Case {
        const char* what;
        size_t keep;  // bytes of the file kept
        int flip;  // a byte turned over, or -1
        int messages;  // recovered
        size_t damage;  // the byte said, 0 when none
    } cases[] = {
        {"cut in a record", journal_header_bytes + 4 * 28 + 16 + 5, -1, 4, journal_header_bytes + 4 * 28},
        {"cut in a block's head", journal_header_bytes + 2 * 28 + 7, -1, 2, journal_header_bytes + 2 * 28},
        {"a byte damaged in the third block", bytes.size(), int(journal_header_bytes + 2 * 28 + 20), 2,
         journal_header_bytes + 2 * 28},
        {"whole", bytes.size(), -1, 6, 0},
        {"only the header", journal_header_bytes, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directory(c.what);
        fs::current_path(c.what);
        std::vector<uint8_t> damaged(bytes.begin(), bytes.begin() + long(c.keep));
        if (c.flip >= 0) damaged[size_t(c.flip)] ^= 0x10;
        std::ofstream(journal, std::ios::binary)
            .write(reinterpret_cast<const char*>(damaged.data()), std::streamsize(damaged.size()));
        from = output().size();
        run_start_hooks(z.get());
        std::string out = output().substr(from);
        if (c.damage != 0) {
            EXPECT_NE(out.find("Warning: The take's journal " + journal + " is damaged at byte " +
                               std::to_string(c.damage) + " of " + std::to_string(c.keep) +
                               ": what it holds before the damage, " + std::to_string(c.messages) +
                               " messages, is kept\n"),
                      std::string::npos)
                << out;
        } else {
            EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
        }
        if (c.messages > 0) {
            std::string name = take_name(out);
            ASSERT_NE(name, "") << out;
            std::vector<Recorded> got = read_take(name);
            ASSERT_EQ(got.size(), size_t(c.messages + c.messages % 2)) << listing(got);
            for (int i = 0; i < c.messages; ++i) EXPECT_EQ(got[size_t(i)].bytes[1], 60 + i / 2) << listing(got);
        } else {
            EXPECT_EQ(out.find("take"), std::string::npos) << out;
            EXPECT_TRUE(takes_here().empty());
        }
        EXPECT_TRUE(journals_here().empty());
        fs::current_path("..");
    }
}

// A disk that fills mid-take: the journal says once that it stopped, the
// take goes on in memory, Return cannot write it either and keeps it (its
// journal too); with room again the next Return writes it whole, and the
// journal goes.
TEST_F(RecorderTest, ADiskThatFillsMidTakeKeepsTheTakeInMemoryAndItsJournalUntilItIsWritten) {
    Mount disk("size=64k");
    if (!disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
    start();
    inject(pack_short(0x90, 60, 100), stamp_now());
    ASSERT_TRUE(wait_for([] {
        std::vector<std::string> j = journals_here();
        return j.size() == 1 && fs::file_size(j[0]) > journal_header_bytes;
    }));
    {
        std::ofstream filler("filler", std::ios::binary);
        std::vector<char> block(4096, 'x');
        for (int i = 0; i < 16 && filler; ++i) filler.write(block.data(), std::streamsize(block.size()));
    }
    size_t from = output().size();
    std::vector<uint8_t> dump(8000, 0x11);
    dump.front() = 0xF0;
    dump.back() = 0xF7;
    inject_sysex(dump);
    inject(pack_short(0x80, 60, 0), stamp_now());
    ASSERT_TRUE(wait_for([&] { return output().find("stopped after", from) != std::string::npos; }));
    std::string out = press_return();
    std::string during = output().substr(from);
    std::string journal = journals_here().at(0);
    EXPECT_NE(during.find("Warning: The take's journal " + journal +
                          " stopped after 1 message: No space left on device; the take goes on in memory"),
              std::string::npos)
        << during;
    EXPECT_NE(out.find(": No space left on device; it is kept in memory and tried again at the next Return\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(takes_here().empty());
    EXPECT_EQ(journals_here().size(), 1u);

    fs::remove("filler");
    start("print_parser");
    out = press_return();
    std::string name = take_name(out);
    ASSERT_NE(name, "") << out;
    std::vector<Recorded> got = read_take(name);
    ASSERT_EQ(got.size(), 3u) << listing(got);
    EXPECT_EQ(got[1].bytes, dump);
    EXPECT_TRUE(journals_here().empty());
}

// A journal whose take was written comes back (a power cut before its
// removal reached the disk): the next start removes it and makes no second
// take of it.
TEST_F(RecorderTest, AJournalWhoseTakeWasWrittenIsOnlyRemovedAtTheNextStart) {
    Take take(4096);
    take.add_short(1000, pack_short(0x90, 60, 1));
    take.add_short(2000, pack_short(0x80, 60, 1));
    {
        TakeJournal journal;
        ASSERT_TRUE(journal.begin(z.get(), &take, "20270101-000000"));
        journal.finish();
        EXPECT_EQ(journal.messages_kept(), 2);
        journal.mark_written("take-20270101-000000.mid");
        fs::create_directory("back");
        fs::copy_file(journal.name(), fs::path("back") / journal.name());
        journal.remove();
    }
    EXPECT_TRUE(journals_here().empty());
    fs::current_path("back");
    size_t from = output().size();
    run_start_hooks(z.get());
    std::string out = output().substr(from);
    EXPECT_EQ(out.find("take"), std::string::npos) << out;
    EXPECT_TRUE(journals_here().empty());
    EXPECT_TRUE(takes_here().empty());
    fs::current_path("..");
}

}  // namespace
