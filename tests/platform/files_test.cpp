// The log's way of opening a file: only a regular file is opened, and nothing
// that is not one can make the open wait.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// Tries the file helpers on real files in a temporary directory that each test gets for itself and
// that is removed afterwards. The cases cover opening for append, which takes regular files only
// and gives a reason otherwise, making a full path from a name, and writing a whole file under a
// name not yet taken.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock's count keeps the names of successive tests apart.
        dir_ = fs::temp_directory_path() /
               ("zindo_files_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // With an error code remove_all reports failure instead of throwing, so a failed clean-up
        // does not fail the test.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path dir_;
};

TEST_F(FilesTest, ARegularFileIsAppendedToAndCreatedWhenMissing) {
    fs::path p = dir_ / "log";
    { std::ofstream(p) << "before\n"; }
    // The second round shows that an entry goes after the previous one and does not overwrite it.
    for (int round = 0; round < 2; ++round) {
        const char* reason = nullptr;
        std::FILE* f = open_regular_for_append(p.c_str(), &reason);
        ASSERT_NE(f, nullptr) << reason;
        std::fputs("entry\n", f);
        // Text is buffered until the close, so a failed write may only show up here.
        EXPECT_EQ(std::fclose(f), 0);
    }
    std::ifstream in(p);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "before\nentry\nentry\n");

    const char* reason = nullptr;
    std::FILE* f = open_regular_for_append((dir_ / "new").c_str(), &reason);
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_TRUE(fs::is_regular_file(dir_ / "new"));
}

TEST_F(FilesTest, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
    // A FIFO with a reader would accept the open; one without would block it.
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0666), 0);
    // With O_NONBLOCK a FIFO opens for reading at once even though it has no writer. The
    // descriptor stays open through the loop, so that "fifo" has a reader when it is tried.
    int reader = open((dir_ / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(mkfifo((dir_ / "lonely fifo").c_str(), 0666), 0);
    // The link leads to a character device, so it is the target's kind that counts.
    fs::create_symlink("/dev/full", dir_ / "device");
    fs::create_directory(dir_ / "folder");
    for (const char* name : {"fifo", "lonely fifo", "device", "folder"}) {
        SCOPED_TRACE(name);
        // Reset for each name, so a reason left from the one before cannot pass the check.
        const char* reason = nullptr;
        EXPECT_EQ(open_regular_for_append((dir_ / name).c_str(), &reason), nullptr);
        EXPECT_STREQ(reason, "Not a regular file");
    }
    close(reader);
}

TEST_F(FilesTest, AFullPathNamesTheCurrentDirectory) {
    char path[4200];
    full_path_of("Zindo.log", path, sizeof path);
    // A relative name is joined to the current directory; the absolute one below comes back
    // unchanged.
    EXPECT_EQ(std::string(path), (fs::current_path() / "Zindo.log").string());
    full_path_of("/elsewhere/Zindo.log", path, sizeof path);
    EXPECT_STREQ(path, "/elsewhere/Zindo.log");
}

// A whole file or nothing: the bytes under the name once they are on the
// disk, an existing file of that name never replaced, and no temporary file
// left behind whatever happens.
TEST_F(FilesTest, AWholeFileIsWrittenUnderANewNameOrNotAtAll) {
    auto read = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    };
    const unsigned char bytes[] = {'M', 'T', 'h', 'd'};
    const char* reason = nullptr;
    fs::path file = dir_ / "take.mid";
    EXPECT_EQ(write_whole_file(file.c_str(), bytes, sizeof bytes, &reason), 0);
    EXPECT_EQ(read(file), "MThd");
    const unsigned char other[] = {'x'};
    // The result 2 stands for a name already taken, as opposed to 1 for a failure explained by the
    // reason.
    EXPECT_EQ(write_whole_file(file.c_str(), other, sizeof other, &reason), 2);
    EXPECT_EQ(read(file), "MThd");
    EXPECT_EQ(write_whole_file((dir_ / "no such folder" / "take.mid").c_str(), bytes, sizeof bytes, &reason), 1);
    EXPECT_STREQ(reason, std::strerror(ENOENT));
    // No bytes at all is still a success and leaves an empty file.
    EXPECT_EQ(write_whole_file((dir_ / "empty.mid").c_str(), bytes, 0, &reason), 0);
    EXPECT_EQ(read(dir_ / "empty.mid"), "");
    int entries = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(dir_)) {
        ++entries;
        EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
    }
    // Just take.mid and empty.mid. The count is also what proves that empty.mid exists, since
    // reading a missing file would give an empty string too.
    EXPECT_EQ(entries, 2);
}

}  // namespace
