// The run log: each parser run appends one entry to "Zindo.log", opening and
// closing the file every time so that it is never held open and grows from
// one program start to the next.
#include "core/log_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/crash_report.h"
#include "platform/visible.h"
#include "platform/files.h"
#include "platform/system_info.h"
#include "timing/statistic.h"

const char* const log_file_name = "Zindo.log";

namespace {

std::time_t run_start = 0;
const char* run_name = "";

// asctime's text without its line end, in one buffer the next call overwrites.
const char* time_text(std::time_t t) {
    static char text[32];
    const std::tm* local = std::localtime(&t);
    const char* formatted = local != nullptr ? std::asctime(local) : nullptr;
    std::snprintf(text, sizeof text, "%s", formatted != nullptr ? formatted : "unknown");
    text[std::strcspn(text, "\n")] = '\0';
    return text;
}

// The one Warning of a log entry that could not be written, with the file's
// full path and the reason.
void report_unwritable(text_win** sink, const char* reason) {
    char path[4200];
    full_path_of(log_file_name, path, sizeof path);
    make_visible(path);
    report_warning(sink, "Unable to write \"%s\": %s", path, reason);
}

}  // namespace

void start_run(const char* name) {
    reset_all();
    run_start = std::time(nullptr);
    run_name = name;
}

namespace {

// The entry's first lines, up to "<start> to ".
void entry_head(const char* version, text_win** sink, char* head, size_t size) {
    // Host names on this system run to 64 characters, not 15.
    char computer[65];
    if (!get_computer_name(computer, sizeof computer)) {
        report_warning(sink, "GetComputerName failed");
        std::snprintf(computer, sizeof computer, "unknown");
    }

    char system[256];
    SystemVersion sv;
    if (!get_system_version(&sv)) {
        report_warning(sink, "GetVersionEx failed");
        std::snprintf(system, sizeof system, "unknown");
    } else {
        char suffix[sizeof sv.extra + 3] = "";
        if (sv.extra[0] != '\0') std::snprintf(suffix, sizeof suffix, " [%s]", sv.extra);
        std::snprintf(system, sizeof system, "%s %d.%d build %d%s", sv.system_name, sv.major, sv.minor, sv.build,
                      suffix);
    }

    char user[40];
    if (!get_user_name(user, sizeof user)) {
        report_warning(sink, "GetUserName failed");
        std::snprintf(user, sizeof user, "unknown");
    }
    std::snprintf(head, size, "Zindo Pelkwin %s running %s\non %s (%s) by %s\n%s to ", version, run_name, computer,
                  system, user, time_text(run_start));
}

}  // namespace

void prepare_crash_entry(const char* version, text_win** sink) {
    char head[4096];
    entry_head(version, sink, head, sizeof head);
    char path[4200];
    full_path_of(log_file_name, path, sizeof path);
    std::tm local{};
    long offset = localtime_r(&run_start, &local) != nullptr ? local.tm_gmtoff : 0;
    crash_log_prepare(path, head, offset);
}

void write_log_entry(const char* version, text_win** sink, const char* losses, const char* said) {
    crash_log_prepare(nullptr, nullptr, 0);
    char head[4096];
    entry_head(version, sink, head, sizeof head);

    // A FIFO or a device named Zindo.log is refused, never waited on.
    const char* reason = nullptr;
    std::FILE* f = open_regular_for_append(log_file_name, &reason);
    if (f == nullptr) {
        report_unwritable(sink, reason);
        return;
    }
    // The whole entry is written out at the flush below, so that a write error
    // (a full disk, a file over its size limit) is seen there with its reason.
    static char buffer[1 << 16];
    std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
    std::fprintf(f, "%s%s\n\n", head, time_text(std::time(nullptr)));
    if (losses != nullptr) std::fprintf(f, "%s\n\n", losses);
    if (said != nullptr && said[0] != '\0') std::fprintf(f, "%s\n", said);
    print_all(f);
    std::fprintf(f, "%s\n", "------------------------------------------------------------------------------");
    errno = 0;
    bool bad = std::fflush(f) != 0 || std::ferror(f) != 0;
    int failed = bad ? (errno != 0 ? errno : EIO) : 0;
    if (std::fclose(f) != 0 && failed == 0) failed = errno != 0 ? errno : EIO;
    if (failed != 0) report_unwritable(sink, error_reason(failed));
}
