// The program's entry point: builds the settings, constructs the environment
// and runs the menu through which the user starts one parser at a time, until
// 0 is chosen, standard input ends or a stop signal (SIGINT, SIGTERM, SIGHUP)
// comes; each of these ways out removes the running parser and logs its run.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/settings.h"
#include "platform/visible.h"
#include "core/command_line.h"
#include "core/menu.h"
#include "core/modules.h"
#include "core/parser.h"
#include "core/zindo.h"
#include "platform/crash_report.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "platform/sync.h"
#include "platform/wake_fd.h"

namespace {

Settings make_settings(int argc, char** argv) {
    Settings settings;
    // The names are printed in the node matches' reports: control characters
    // in them are shown by a stand-in, never sent to the terminal.
    if (argc == 3) {
        copy_setting_name(settings.input_name, argv[1]);
        make_visible(settings.input_name);
        copy_setting_name(settings.output_name, argv[2]);
        make_visible(settings.output_name);
    }
    // Lets a user name serial interfaces without rebuilding the program.
    if (const char* ports = std::getenv("ZINDO_SERIAL_PORTS")) {
        std::snprintf(settings.serial_ports, sizeof settings.serial_ports, "%.11s", ports);
        make_visible(settings.serial_ports);
    }
    return settings;
}

// One line, read 78 characters at a time. false at the end of the input and
// when a stop signal has come: both end the program the same way. A line
// longer than 78 characters is read to its end and comes back as one empty
// line with *too_long set, so that its rest is not taken for the next answer.
// With `devices` given (while a parser runs), devices that come during the
// wait are looked at as they come: a name on the command line that matched
// nothing takes its device at once, not at the next choice.
bool read_line(char (&line)[80], bool* too_long = nullptr, MIDIsvc* devices = nullptr) {
    if (too_long != nullptr) *too_long = false;
    WakeFd* changes = devices != nullptr ? &devices->device_changes() : nullptr;
    InputResult first;
    while ((first = read_input_line(line, 79, changes)) == InputResult::woken) {
        // Taken before the look, so that what comes during it wakes us again.
        changes->take();
        devices->take_late_devices();
    }
    if (first != InputResult::line) return false;
    size_t length = std::strlen(line);
    if (length < 78 || line[length - 1] == '\n') return true;
    char rest[80];
    for (;;) {
        InputResult r = read_input_line(rest, 79);
        if (r == InputResult::stopped) return false;
        if (r == InputResult::end) break;
        size_t n = std::strlen(rest);
        if (n > 0 && rest[n - 1] == '\n') break;
    }
    line[0] = '\0';
    if (too_long != nullptr) *too_long = true;
    return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The menu choice a line holds: a whole number, with spaces around it allowed.
// -1 for anything else: no number at all, text after the number, or a number
// beyond the range of int.
long long choice_of(const char* line) {
    const char* p = line;
    while (is_space(*p)) ++p;
    if (*p == '\0') return -1;
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(p, &end, 10);
    if (end == p || errno == ERANGE || value > INT_MAX || value < INT_MIN) return -1;
    while (is_space(*end)) ++end;
    if (*end != '\0') return -1;
    return value;
}

void run_menu(Zindo& z, ModuleSet& modules) {
    char line[80];
    for (bool first = true;; first = false) {
        // Modules replaced since the last menu are loaded again before it is shown.
        modules.refresh(z);
        // So are the node tables (the service built them at start): a JACK
        // server that came back gets Zindo's client and ports again while the
        // menu is up, where a patchbay can see them.
        if (!first) z.midi.refresh_nodes();
        // Gives the text window's writer time to show what is pending.
        sleep_ms(100);
        std::printf("\nPlease select a parser by choosing a number from below:\n");
        std::printf("\t 0. exit\n");
        int count = parser_count();
        for (int i = 0; i < count; ++i) std::printf("\t%2d. %s\n", i + 1, parser_name(i));
        std::fflush(stdout);

        // The end of the input is taken as 0: there is nobody left to choose.
        bool too_long = false;
        if (!read_line(line, &too_long)) return;
        long long choice = too_long ? -1 : choice_of(line);
        if (choice == 0) return;
        if (choice < 1 || choice > count) {
            std::printf("Not a valid choice.\n");
            std::fflush(stdout);
            continue;
        }

        int index = int(choice) - 1;
        const char* name = parser_name(index);
        z.midi.refresh_nodes();  // devices that came or went since the last choice
        z.prepare_run(name);
        z.install_parser(ParserHandle(parser_factory(index)(&z)), name);

        sleep_ms(300);
        std::printf("To choose a new parser, press return.\n");
        std::fflush(stdout);
        bool ended = !read_line(line, nullptr, &z.midi);
        z.install_parser(ParserHandle(), "");
        z.midi.close_inputs();
        if (ended) return;
    }
}

// The exit status: 0, or 128 plus the number of the signal that stopped the
// program, as a shell reports a program that a signal ended.
int exit_status() {
    int signal = stop_signal_received();
    return signal != 0 ? 128 + signal : 0;
}

}  // namespace

int zindo_main(int argc, char** argv) {
    // Before anything opens a file, a port or a socket: none may become
    // standard output because that was closed.
    make_standard_descriptors_valid();
    if (int options = handle_options(&argc, &argv); options >= 0) return options;
    stop_signals_install();
    crash_report_install();
    Settings settings = make_settings(argc, argv);
    int status = 0;
    // Outlives the environment: a module is unloaded only once nothing can run its code.
    ModuleSet modules;
    try {
        Zindo z(settings);
        warn_about_arguments(z, argc, argv);
        run_start_hooks(&z);
        run_menu(z, modules);
    } catch (Zindo_Pelkwin::exception&) {
        // The environment is gone by now, and its window has written out
        // whatever explained the failure.
        std::printf("Zindo Pelkwin terminated abnormally. Press return to continue\n");
        std::fflush(stdout);
        char line[80];
        read_line(line);
        stop_signals_restore();
        return 1;
    }
    status = exit_status();
    stop_signals_restore();
    return status;
}
