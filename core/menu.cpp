// The program's entry point: builds the settings, constructs the environment
// and runs the menu through which the user starts one parser at a time, until
// 0 is chosen or standard input ends.
#include <cstdio>
#include <cstdlib>

#include "core/menu.h"
#include "core/parser.h"
#include "base/settings.h"
#include "core/zindo.h"
#include "platform/sync.h"

namespace {

Settings make_settings(int argc, char** argv) {
    Settings settings;
    if (argc == 3) {
        copy_setting_name(settings.input_name, argv[1]);
        copy_setting_name(settings.output_name, argv[2]);
    }
    // Lets a user name serial interfaces without rebuilding the program.
    if (const char* ports = std::getenv("ZINDO_SERIAL_PORTS")) {
        std::snprintf(settings.serial_ports, sizeof settings.serial_ports, "%.11s", ports);
    }
    return settings;
}

// One read of at most 78 characters; false at the end of the input.
bool read_line(char (&line)[80]) { return std::fgets(line, 79, stdin) != nullptr; }

void run_menu(Zindo& z) {
    char line[80];
    for (;;) {
        // Gives the text window's writer time to show what is pending.
        sleep_ms(100);
        std::printf("\nPlease select a parser by choosing a number from below:\n");
        std::printf("\t 0. exit\n");
        int count = parser_count();
        for (int i = 0; i < count; ++i) std::printf("\t%2d. %s\n", i + 1, parser_name(i));
        std::fflush(stdout);

        // The end of the input is taken as 0: there is nobody left to choose.
        if (!read_line(line)) return;
        int choice = std::atoi(line);
        if (choice < 1) return;
        if (choice > count) {
            std::printf("Not a valid choice.\n");
            std::fflush(stdout);
            continue;
        }

        const char* name = parser_name(choice - 1);
        z.midi.refresh_nodes();   // devices that came or went since the last choice
        z.install_parser(ParserHandle(parser_factory(choice - 1)(&z)), name);

        sleep_ms(300);
        std::printf("To choose a new parser, press return.\n");
        std::fflush(stdout);
        bool ended = !read_line(line);
        z.install_parser(ParserHandle(), "");
        z.midi.close_inputs();
        if (ended) return;
    }
}

}  // namespace

int zindo_main(int argc, char** argv) {
    Settings settings = make_settings(argc, argv);
    try {
        Zindo z(settings);
        run_menu(z);
    } catch (Zindo_Pelkwin::exception&) {
        // The environment is gone by now, and its window has written out
        // whatever explained the failure.
        std::printf("Zindo Pelkwin terminated abnormally. Press return to continue\n");
        std::fflush(stdout);
        char line[80];
        read_line(line);
        return 1;
    }
    return 0;
}
