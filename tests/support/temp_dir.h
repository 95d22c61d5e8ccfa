// A fresh empty directory, made current for the life of the object, for tests
// of what the system writes to its current directory.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

namespace test_support {

class TempDir {
public:
    explicit TempDir(const char* prefix = "zindo_test") : old_(std::filesystem::current_path()) {
        static int serial = 0;
        path_ = std::filesystem::temp_directory_path() /
                (std::string(prefix) + "_" +
                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "_" +
                 std::to_string(++serial));
        std::filesystem::create_directories(path_);
        std::filesystem::current_path(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::current_path(old_, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path old_;
    std::filesystem::path path_;
};

}  // namespace test_support
