// The program's options and its --help text (docs/zindo.1 says the same).
#include "core/command_line.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/zindo.h"
#include "platform/module_loader.h"

namespace {

// Settles what the command line asks for before the environment exists, and words the complaint
// about a wrong number of node names once it does. zindo_main calls handle_options first: a result
// of 0 or more ends the program with that status, while -1 lets it go on with argc and argv
// possibly shifted. Those same two values then go to make_settings and, after the Zindo object is
// built, to warn_about_arguments, which needs that object's sink and settings. The help text goes
// to standard output in three steps, because the module folders in its middle are known only at
// run time.
void print_help() {
    // The text is itself the printf format, with no arguments after it, so a percent sign added
    // here must be written as two.
    std::printf(
        "Usage: zindo [INPUT OUTPUT]\n"
        "       zindo --help | --version\n"
        "\n"
        "Zindo Pelkwin is a real-time MIDI programming environment for the console.\n"
        "It lists its parsers (small MIDI programs) in a numbered menu: type a number\n"
        "and Return to start one, Return again to stop it and see the menu again, and\n"
        "0 or the end of input to end the program; anything else, an empty line too,\n"
        "answers \"Not a valid choice.\" and shows the menu again. While a parser runs,\n"
        "every MIDI message that arrives on the input node is time-stamped and handed\n"
        "to it on a time-critical thread; it prints, sends MIDI, or schedules tasks.\n"
        "ClockParser sends MIDI clock (Start, 24 clocks a beat, Stop at the end);\n"
        "ClickParser clicks on the beats of a MIDI clock that arrives, or on its own.\n"
        "Ctrl-C ends the program the way the end of input does.\n"
        "\n"
        "Arguments:\n"
        "  INPUT OUTPUT   fragments of the names of the default input and output node,\n"
        "                 in any case; the first node whose name contains one is used.\n"
        "                 Give both or neither: otherwise both are \"sound blaster\".\n"
        "                 The parser WhatNodesParser lists the names.\n"
        "Options:\n"
        "  -h, --help     show this text and end\n"
        "  -V, --version  show the version and end\n"
        "  --             end of the options: the names that follow may begin with \"-\"\n"
        "\n"
        "Environment:\n"
        "  ZINDO_MIDI          the MIDI backends to use, a comma list of alsa, jack,\n"
        "                      synth and virtual; unset, every one that answers\n"
        "  ZINDO_CLIENT_NAME   the ALSA and JACK client name (\"Zindo Pelkwin\")\n"
        "  ZINDO_SYSEX_LIMIT   the longest system exclusive taken in, in bytes (a K\n"
        "                      or M after the digits for KiB or MiB); 1M unset\n"
        "  JACK_DEFAULT_SERVER the JACK server to use (JACK's own setting)\n"
        "  ZINDO_JACK_PROFILE  a file that gets the JACK process cycle's durations\n"
        "                      at exit (for measuring)\n"
        "  ZINDO_SERIAL_PORTS  MIDIator MS-124W interfaces, one character per port:\n"
        "                      \"12\" opens COM1 and COM2\n"
        "  ZINDO_COMn          the device of port COMn (default /dev/ttyS<n-1>),\n"
        "                      for example ZINDO_COM1=/dev/ttyUSB0\n"
        "  ZINDO_SYSEX_PACE    bytes a second, at most, of system exclusive out of a\n"
        "                      MIDIator, for devices that need pauses (default: the\n"
        "                      MIDI line's 3125; only a lower rate is taken)\n"
        "  ZINDO_SOUNDFONT     the SoundFont of the synthesizer output \"Zindo Synth\"\n"
        "                      (default /usr/share/sounds/sf2/default-GM.sf2)\n"
        "  ZINDO_SYNTH_AUDIO   its audio driver: pipewire, pulseaudio, jack, alsa, oss,\n"
        "                      those FluidSynth has (Debian 12's has no pipewire)\n"
        "  ZINDO_SYNTH_FILE    a WAV file that it renders into instead of playing\n"
        "  ZINDO_PRINT         what print_parser shows: kinds (note pp cc pc at pb sysex\n"
        "                      common clock sense reset; -KIND hides one), ch LIST,\n"
        "                      key LIST, ctl LIST, e.g. \"-clock -sense ch 10\"; unset, all\n"
        "  ZINDO_PARSER_PATH   folders of parser modules, separated by colons\n"
        "  ZINDO_NO_RTPRIO     1: do not ask for real-time priority\n"
        "  ZINDO_TEMPO         the tempo of ClockParser's MIDI clock and of ClickParser's\n"
        "                      own beats, 20 to 300 beats per minute (default 120)\n"
        "  NO_COLOR            not empty: no colours (nor when TERM is \"dumb\" or the\n"
        "                      output is not a terminal)\n"
        "\n"
        "Parser modules (files *.so built with zindo_add_parser) are loaded from the\n"
        "folders of ZINDO_PARSER_PATH, then ~/.local/lib/zindo/parsers, then\n"
        "<prefix>/lib/zindo/parsers beside the program. Here that is:\n");
    // Each folder is passed as an argument and not as the format, so a percent sign in a path
    // prints as it is.
    for (const std::string& folder : module_folders()) std::printf("  %s\n", folder.c_str());
    std::printf(
        "A module whose file was replaced is loaded again each time the menu is shown.\n"
        "\n"
        "Files: each parser run appends an entry to Zindo.log in the current folder;\n"
        "a LatencyParser run writes its round trips to latency-YYYYMMDD-HHMMSS.csv\n"
        "beside it; the score parsers read test_MIDI_file.mid from there.\n"
        "Under PipeWire, start it through pw-jack (pw-jack zindo ...) to reach its JACK\n"
        "ports; PIPEWIRE_QUANTUM=64/48000 asks for a 64-frame period.\n"
        "See zindo(1).\n");
}

}  // namespace

// Goes through the arguments once from left to right, and the first option met decides: "--help
// --foo" returns 0, "--foo --help" returns 2. Options are also found after names, so "zindo a b
// --help" shows the help.
int handle_options(int* argc, char*** argv) {
    char** args = *argv;
    for (int i = 1; i < *argc; ++i) {
        const char* a = args[i];
        if (std::strcmp(a, "--") == 0) {
            // Only at index 1 does nothing but the program name stand before the "--", so only
            // there can one slot be overwritten without losing a node name.
            if (i == 1) {
                // The names follow: drop the "--" itself.
                args[1] = args[0];
                // For "zindo -- -a b", argc goes from 4 to 3 and argv now starts at the old slot
                // 1, reading "zindo", "-a", "b". That is the count of 3 with which make_settings
                // takes both names.
                ++*argv;
                --*argc;
            }
            // Nothing after the "--" is looked at, so "zindo -- --help" takes "--help" as a name.
            // The loop must end here anyway, since args still points at the unshifted array.
            return -1;
        }
        // Names, an empty argument and a lone "-" are passed over. For an empty argument the first
        // test already holds, so a[1] is not read.
        if (a[0] != '-' || a[1] == '\0') continue;
        // Whole strings are compared, so joined short options such as "-hV" match neither test and
        // end as unknown.
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            print_help();
            return 0;
        }
        // The version comes from a static member, so no Zindo object has to be built to print it.
        if (std::strcmp(a, "--version") == 0 || std::strcmp(a, "-V") == 0) {
            std::printf("Zindo Pelkwin %s\n", Zindo::version());
            return 0;
        }
        std::fprintf(stderr, "zindo: unknown option \"%s\"\nTry \"zindo --help\" for more information.\n", a);
        return 2;
    }
    // Negative, so that the caller can tell it from the exit statuses 0 and 2.
    return -1;
}

// Silent for argc 1 (no names) and 3 (both names). Otherwise make_settings has left both names at
// their defaults, and input_name is printed for the two nodes, which holds as long as those
// defaults are the same text.
void warn_about_arguments(Zindo& z, int argc, char** argv) {
    // argc counts the program name too: 2 means one node name, and 4 is reported as 3 names.
    if (argc == 2)
        report_warning(&z.sink,
                       "one node name given (\"%s\"): zindo takes two, INPUT and OUTPUT, or none; "
                       "both nodes stay at \"%s\".",
                       argv[1], z.settings.input_name);
    else if (argc > 3)
        report_warning(&z.sink,
                       "%d node names given: zindo takes two, INPUT and OUTPUT, or none; "
                       "both nodes stay at \"%s\".",
                       argc - 1, z.settings.input_name);
}
