// The run log: each parser run appends one entry to "Zindo.log", opening and
// closing the file every time so that it is never held open and grows from
// one program start to the next.
#include "core/log_file.h"

#include <cstdio>
#include <cstring>
#include <ctime>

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

}  // namespace

void start_run(const char* name) {
    reset_all();
    run_start = std::time(nullptr);
    run_name = name;
}

void write_log_entry(const char* version, text_win** sink, const char* losses) {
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

    std::FILE* f = std::fopen(log_file_name, "a");
    if (f == nullptr) {
        report_warning(sink, "Unable to write \"%s\"", log_file_name);
        return;
    }
    std::fprintf(f, "Zindo Pelkwin %s running %s\n", version, run_name);
    std::fprintf(f, "on %s (%s) by %s\n", computer, system, user);
    std::fprintf(f, "%s to ", time_text(run_start));
    std::fprintf(f, "%s\n\n", time_text(std::time(nullptr)));
    if (losses != nullptr) std::fprintf(f, "%s\n\n", losses);
    print_all(f);
    std::fprintf(f, "%s\n", "------------------------------------------------------------------------------");
    std::fclose(f);
}
