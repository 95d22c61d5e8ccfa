// Node tables and name matching: numbering of device and serial nodes, their
// names, the reports of construction, and the matcher's choices.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/exception.h"
#include "timing/clock.h"

#include "midi_env.h"

namespace midi_test {
namespace {

// Reads the names back through input_node_name, so a test compares what the service answers for
// each node; a name's place in the result is its node number. The counter is a uint8_t, so the
// loop ends only for counts up to 255.
std::vector<std::string> input_names(MIDIsvc& m) {
    std::vector<std::string> names;
    for (uint8_t i = 0; i < m.input_count(); ++i) names.push_back(m.input_node_name(i));
    return names;
}

// The same for outputs, where a serial interface adds four names instead of one.
std::vector<std::string> output_names(MIDIsvc& m) {
    std::vector<std::string> names;
    for (uint8_t i = 0; i < m.output_count(); ++i) names.push_back(m.output_node_name(i));
    return names;
}

TEST_F(ServiceTest, DeviceNodesComeFirstThenOneInputAndFourOutputsPerSerialInterface) {
    // Each character names a port, so "12" gives COM1 and COM2. The settings are filled before
    // make, because building the service already creates the serial nodes and matches the
    // requested names.
    std::strcpy(settings.serial_ports, "12");
    copy_setting_name(settings.input_name, "com2");
    copy_setting_name(settings.output_name, "output 3 on COM1");
    make({"Keys", "Pads"}, {"Synth", "Drums", "Strings"});

    EXPECT_EQ(input_names(*midi),
              (std::vector<std::string>{"Keys", "Pads", "MIDIator MS-124W input on COM1",
                                        "MIDIator MS-124W input on COM2"}));
    EXPECT_EQ(output_names(*midi),
              (std::vector<std::string>{
                  "Synth", "Drums", "Strings", "MIDIator MS-124W output 1 on COM1",
                  "MIDIator MS-124W output 2 on COM1", "MIDIator MS-124W output 3 on COM1",
                  "MIDIator MS-124W output 4 on COM1", "MIDIator MS-124W output 1 on COM2",
                  "MIDIator MS-124W output 2 on COM2", "MIDIator MS-124W output 3 on COM2",
                  "MIDIator MS-124W output 4 on COM2"}));
    SerialInterfaceList& serial = *midi->serial_interfaces;
    // Fatal on a mismatch, since the next lines dereference items[0] and items[1].
    ASSERT_EQ(serial.count, 2);
    EXPECT_EQ(serial.items[0]->input_node, 2);
    EXPECT_EQ(serial.items[1]->input_node, 3);
    // Outputs are numbered devices first, then in fours: 0 to 2 are the devices, 3 to 6 belong to
    // COM1 and 7 to 10 to COM2.
    EXPECT_EQ(serial.items[0]->first_output_node, 3);
    EXPECT_EQ(serial.items[1]->first_output_node, 7);
    for (int n = 0; n < 11; ++n) EXPECT_EQ(output_table->items[n].kind, n < 3 ? device_node : serial_node);
    // Node 10 is the last output of COM2; the node must point at the very interface object in the
    // list, not at another one for the same port.
    EXPECT_EQ(output_table->items[10].serial.get(), serial.items[1].get());

    // "com2" occurs only in input node 3. "output 3 on COM1" is the third of the outputs that
    // start at node 3, hence 3 + 2 = 5.
    EXPECT_EQ(chosen_input, 3);
    EXPECT_EQ(chosen_output, 5);
    EXPECT_EQ(reports(),
              "Info: SUCCESS: \"com2\" matched to \"MIDIator MS-124W input on COM2\"\n"
              "Info: SUCCESS: \"output 3 on COM1\" matched to \"MIDIator MS-124W output 3 on COM1\"\n");
}

TEST_F(ServiceTest, DeviceNamesAreStoredWithAVisibleStandInForControlCharacters) {
    // An empty request is a fragment of any name and so picks node 0, which makes the reports
    // below show the stored form of the first names.
    copy_setting_name(settings.input_name, "");
    copy_setting_name(settings.output_name, "");
    // The literal is split after \x9b because a hex escape takes in every hex digit that follows,
    // and the 2 of "2J" is one.
    make({"Keys\x1b[31m", "Pads\r\n"}, {"Synth\x7f\xc2\x9b"
                                        "2J",
                                        "Caf\xc3\xa9"});
    EXPECT_EQ(input_names(*midi), (std::vector<std::string>{"Keys?[31m", "Pads??"}));
    // Replacement goes byte by byte: 7F, C2 and 9B each become a question mark, as C2 9B is the
    // UTF-8 form of a control character. C3 A9 is a printable letter and stays as it is.
    EXPECT_EQ(output_names(*midi), (std::vector<std::string>{"Synth???2J", "Caf\xc3\xa9"}));
    EXPECT_EQ(reports(),
              "Info: SUCCESS: \"\" matched to \"Keys?[31m\"\n"
              "Info: SUCCESS: \"\" matched to \"Synth???2J\"\n");
}

TEST_F(ServiceTest, WithNothingAtAllBothTablesAreEmptyAndOpeningIsHarmless) {
    make({}, {});
    EXPECT_EQ(reports(), "Warning: No input nodes exist\nWarning: No output nodes exist\n");
    EXPECT_EQ(midi->input_count(), 0);
    EXPECT_EQ(midi->output_count(), 0);
    EXPECT_STREQ(midi->input_node_name(0), "invalid");
    EXPECT_STREQ(midi->output_node_name(0), "invalid");
    EXPECT_EQ(reports(), "Warning: invalid input node 0\nWarning: invalid output node 0\n");

    EXPECT_EQ(midi->open_input(true), 0);
    EXPECT_EQ(midi->open_output(), 0);
    EXPECT_EQ(reports(), "Warning: invalid input node 0\nWarning: invalid output node 0\n");
    EXPECT_EQ(fake_calls(MidiOp::in_open), 0);
    EXPECT_EQ(fake_calls(MidiOp::out_open), 0);
}

TEST_F(ServiceTest, ADeviceWhoseCapabilitiesCannotBeReadIsNamedUnknown) {
    copy_setting_name(settings.input_name, "");
    copy_setting_name(settings.output_name, "");
    // The steps of make are written out here because the failures have to be set between
    // installing the fake devices and building the service, which reads the capabilities in its
    // constructor.
    fake_midi_install({"Keys", "Pads"}, {"Synth"});
    // The last argument is the device whose query fails, here Pads. It keeps its place as node 1,
    // so the numbers after it would not shift.
    fake_fail(MidiOp::in_caps, MMSYSERR_ERROR, 1);
    fake_fail(MidiOp::out_caps, MMSYSERR_ERROR, 0);
    set_serial_port_factory(make_null_port);
    midi = std::make_unique<MIDIsvc>(&settings, &big_lock, &sink);

    EXPECT_EQ(input_names(*midi), (std::vector<std::string>{"Keys", "Unknown"}));
    EXPECT_EQ(output_names(*midi), (std::vector<std::string>{"Unknown"}));
    EXPECT_EQ(reports(),
              "Warning: Unable to get info for input device 1\n"
              "Warning: Unable to get info for output device 0\n"
              "Info: SUCCESS: \"\" matched to \"Keys\"\n"
              "Info: SUCCESS: \"\" matched to \"Unknown\"\n");
}

TEST_F(ServiceTest, ASerialInputIsStampedFromItsOpeningAndShutDownWithTheService) {
    std::strcpy(settings.serial_ports, "1");
    copy_setting_name(settings.input_name, "com1");
    make({"Keys"}, {});
    // A value that opening must overwrite; the two clock readings around the call then bracket the
    // new start time.
    midi->input_start_time = -5;
    int32_t before = clock_now();
    EXPECT_EQ(midi->open_input(true), 1);
    EXPECT_GE(time_diff(midi->input_start_time, before), 0);
    EXPECT_LE(time_diff(midi->input_start_time, clock_now()), 0);

    // The counter is static and shared by the ports of all tests, so it is zeroed just before the
    // one destruction that counts.
    NullPort::destroyed = 0;
    // With midi empty, TearDown skips its closing and draining. The wait for the reader is short,
    // since NullPort rests at most 5 ms in a read.
    midi.reset();   // the reader thread is awaited and the port goes with the interface
    EXPECT_EQ(NullPort::destroyed.load(), 1);
}

TEST_F(ServiceTest, ANodeOfNeitherKindEndsTheProgram) {
    make({"Keys"}, {"Synth"});
    reports();
    // 2 is neither device_node nor serial_node, so both opening calls reach their branch for
    // unhandled kinds.
    input_table->items[0].kind = 2;
    output_table->items[0].kind = 2;
    EXPECT_THROW(midi->open_input(false), Zindo_Pelkwin::exception);
    EXPECT_THROW(midi->open_output(), Zindo_Pelkwin::exception);
    EXPECT_EQ(reports(), "Error: unhandled node type\nError: unhandled node type\n");
    // Valid kinds are put back because TearDown still closes the inputs and destroys the service.
    input_table->items[0].kind = device_node;
    output_table->items[0].kind = device_node;
}

// A node list over plain strings, which lets find_node be tried on any set of names without
// devices behind them.
class Names : public NodeList {
public:
    explicit Names(std::vector<std::string> n) : names(std::move(n)) {}
    // The pointer lives as long as the names vector is left unchanged, and i is not checked
    // against the count.
    const char* node_name(uint8_t i) override { return names[i].c_str(); }
    // The cast keeps the low eight bits: 256 names would count as 0.
    uint8_t node_count() override { return uint8_t(names.size()); }
    std::vector<std::string> names;
};

TEST_F(ServiceTest, RequestedNamesAreCaseInsensitiveFragmentsOfNodeNames) {
    const std::string long_node = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345678";   // 35 characters
    struct Case {
        std::vector<std::string> nodes;
        std::string requested;
        int result;
        int chosen;
        std::string report;
    } cases[] = {
        {{"External Port", "Wavetable MIDI Out"},
         "MIDI",
         0,
         1,
         "Info: SUCCESS: \"MIDI\" matched to \"Wavetable MIDI Out\"\n"},
        {{"External Port", "Wavetable MIDI Out"},
         "midi out",
         0,
         1,
         "Info: SUCCESS: \"midi out\" matched to \"Wavetable MIDI Out\"\n"},
        {{"External Port", "Wavetable MIDI Out"},
         "Wavetable MIDI Out 2",
         0,
         0,
         "Warning: Couldn't find input \"Wavetable MIDI Out 2\", using \"External Port\" instead\n"},
        {{"One", "Two", "Three"}, "four", 0, 0, "Warning: Couldn't find input \"four\", using \"One\" instead\n"},
        {{"One", "Two"}, "", 0, 0, "Info: SUCCESS: \"\" matched to \"One\"\n"},
        {{"MIDIator MS-124W input on COM1", "MIDIator MS-124W input on COM2"},
         "com2",
         0,
         1,
         "Info: SUCCESS: \"com2\" matched to \"MIDIator MS-124W input on COM2\"\n"},
        // Longer than 35 characters: matched on its first 35.
        {{"Other", long_node},
         long_node + "9XYZ",
         0,
         1,
         "Info: SUCCESS: \"" + long_node + "9XYZ\" matched to \"" + long_node + "\"\n"},
        {{}, "anything", 1, 0, "Warning: No input nodes exist\n"},
        // Control characters never reach the terminal, in either name.
        {{"One\x1b]0;t\x07"},
         "\x1b[2J",
         0,
         0,
         "Warning: Couldn't find input \"?[2J\", using \"One?]0;t?\" instead\n"},
        {{"Keys\x9b"
          "1m"},
         "keys",
         0,
         0,
         "Info: SUCCESS: \"keys\" matched to \"Keys?1m\"\n"},
    };
    make({}, {});
    reports();
    for (const Case& c : cases) {
        Names list(c.nodes);
        uint8_t chosen = 0;
        EXPECT_EQ(MIDIsvc::find_node(list, c.requested.c_str(), &chosen, &sink), c.result) << c.requested;
        EXPECT_EQ(chosen, c.chosen) << c.requested;
        EXPECT_EQ(reports(), c.report) << c.requested;
    }
}

// Hot-plug between refreshes: each step plugs or adds fake devices, then the
// tables are brought up to date; the node numbers never move to another
// device, a newcomer takes the next free number after the serial nodes, and a
// gone one keeps its place.
TEST_F(ServiceTest, ANodeNumberNamesOneDeviceWhateverComesAndGoes) {
    std::strcpy(settings.serial_ports, "1");
    copy_setting_name(settings.input_name, "pads");
    copy_setting_name(settings.output_name, "drums");
    make({"Keys", "Pads"}, {"Synth", "Drums"});  // inputs: Keys Pads COM1; outputs: Synth Drums COM1 x4
    reports();
    // One character a node in the order of their numbers: "g..." means that node 0 of four is
    // gone.
    auto gone_inputs = [&] {
        std::string g;
        for (uint8_t i = 0; i < midi->input_count(); ++i) g += midi->input_node_gone(i) ? 'g' : '.';
        return g;
    };
    auto gone_outputs = [&] {
        std::string g;
        for (uint8_t i = 0; i < midi->output_count(); ++i) g += midi->output_node_gone(i) ? 'g' : '.';
        return g;
    };

    // The arguments are input (true) or output (false), the backend's device number, and whether
    // the device is plugged in.
    fake_midi_plug(true, 0, false);  // Keys unplugged
    // These are the backend's device numbers, kept for the opening checks below; the node numbers
    // differ, as Lights becomes input node 3.
    unsigned lights = fake_midi_add(true, "Lights");
    unsigned strings = fake_midi_add(false, "Strings");
    midi->refresh_nodes();
    EXPECT_EQ(input_names(*midi),
              (std::vector<std::string>{"Keys", "Pads", "MIDIator MS-124W input on COM1", "Lights"}));
    EXPECT_EQ(gone_inputs(), "g...");
    // Two devices and the four COM1 outputs take 0 to 5, so the newcomer gets 6.
    EXPECT_EQ(output_names(*midi)[6], "Strings");
    EXPECT_EQ(gone_outputs(), ".......");
    EXPECT_EQ(chosen_input, 1);
    EXPECT_EQ(chosen_output, 1);

    fake_midi_plug(true, 0, true);  // Keys back, after Lights in the backend's list
    fake_midi_plug(false, 0, false);  // Synth gone
    // Keys is known again by its name and returns to node 0 instead of becoming a fifth input.
    midi->refresh_nodes();
    EXPECT_EQ(input_names(*midi),
              (std::vector<std::string>{"Keys", "Pads", "MIDIator MS-124W input on COM1", "Lights"}));
    EXPECT_EQ(gone_inputs(), "....");
    EXPECT_EQ(gone_outputs(), "g......");
    EXPECT_EQ(reports(), "");  // the matches did not change

    // Opening a node opens its own device, wherever the backend lists it now.
    copy_setting_name(settings.input_name, "lights");
    copy_setting_name(settings.output_name, "strings");
    // The refresh also matches the requested names anew, so the changed settings take effect here,
    // before the opening calls use the choice.
    midi->refresh_nodes();
    EXPECT_EQ(midi->open_input(false), 3);
    EXPECT_TRUE(fake_input_open(lights));
    EXPECT_EQ(midi->open_output(), 6);
    EXPECT_TRUE(fake_output_open(strings));
    midi->close_inputs();
}

std::vector<std::string> numbered(const char* prefix, int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(prefix + std::to_string(i));
    return names;
}

// 300 ports each way: the tables stop at the last node number, with one
// Warning a direction naming the first one left out and how many more, and
// none again at the next refreshes.
TEST_F(ServiceTest, WhenNodeNumbersRunOutTheFirstLeftOutIsNamedOnceADirection) {
    std::strcpy(settings.serial_ports, "1");
    copy_setting_name(settings.input_name, "in 0");
    copy_setting_name(settings.output_name, "out 0");
    make(numbered("in ", 300), numbered("out ", 300));
    EXPECT_EQ(midi->input_count(), 255);
    EXPECT_EQ(midi->output_count(), 255);
    EXPECT_EQ(midi->inputs_left_out(), 46);  // 300 devices and a serial input
    EXPECT_EQ(midi->outputs_left_out(), 49);  // and four serial outputs
    EXPECT_EQ(input_names(*midi)[254], "in 254");
    const char* advice =
        ": node numbers stop at 255; choose fewer MIDI backends with ZINDO_MIDI, or close the "
        "devices and clients you do not need\n";
    std::string said = reports();
    said.erase(0, said.find("Warning: "));  // the device layer's own notices first
    EXPECT_EQ(said, std::string("Warning: no node number left for input \"in 255\" and 45 more inputs") + advice +
                        "Warning: no node number left for output \"out 255\" and 48 more outputs" + advice +
                        "Info: SUCCESS: \"in 0\" matched to \"in 0\"\n" +
                        "Info: SUCCESS: \"out 0\" matched to \"out 0\"\n");
    fake_midi_add(false, "late");
    midi->refresh_nodes();
    EXPECT_EQ(midi->outputs_left_out(), 50);
    EXPECT_EQ(reports(), "");
}

// Devices that come and go under new names: once the numbers run out, a new
// one takes the number of a gone one that is not open, so the lists stay
// bounded and the newest devices get nodes; an open one keeps its number.
TEST_F(ServiceTest, DevicesComingAndGoingUnderNewNamesNeverRunTheNumbersOut) {
    copy_setting_name(settings.input_name, "");
    copy_setting_name(settings.output_name, "keep");
    make({"first"}, {"keep"});
    EXPECT_EQ(midi->open_output(), 0);
    fake_midi_plug(false, 0, false);  // gone, but open
    unsigned last = 0;
    for (int round = 0; round < 1000; ++round) {
        if (round > 0) fake_midi_plug(false, last, false);
        last = fake_midi_add(false, "client " + std::to_string(round));
        midi->refresh_nodes();
        ASSERT_LE(midiOutGetNumDevs(), 256u) << round;
        ASSERT_EQ(midi->outputs_left_out(), 0) << round;
    }
    std::vector<std::string> names = output_names(*midi);
    EXPECT_EQ(names[0], "keep");
    EXPECT_NE(std::find(names.begin(), names.end(), "client 999"), names.end());
    copy_setting_name(settings.output_name, "client 999");
    reports();
    midi->refresh_nodes();
    EXPECT_NE(reports().find("SUCCESS: \"client 999\" matched"), std::string::npos);
}

// A fallback says its direction and takes a port of this program's own,
// never another program's: a second Zindo's, another client's.
TEST_F(ServiceTest, AFallbackTakesOurOwnPortAndSaysWhichDirection) {
    copy_setting_name(settings.input_name, "sound blaster");
    copy_setting_name(settings.output_name, "sound blaster");
    make({"Zindo Pelkwin:in", "Zindo Test:in", "Zindo Pelkwin-01:in"},
         {"Zindo Pelkwin:out", "Zindo Test:out", "Zindo Pelkwin-01:out"});
    reports();  // none of them ours yet: node 0 of each, as ever
    fake_midi_own(true, 2);
    fake_midi_own(false, 2);
    midi->refresh_nodes();
    EXPECT_EQ(reports(),
              "Warning: Couldn't find input \"sound blaster\", using \"Zindo Pelkwin-01:in\" instead\n"
              "Warning: Couldn't find output \"sound blaster\", using \"Zindo Pelkwin-01:out\" instead\n");
    EXPECT_EQ(chosen_input, 2);
    EXPECT_EQ(chosen_output, 2);
}

// A name on the command line whose device comes after the start: the fallback
// is said, and at the next refresh (each parser choice makes one) the
// newcomer becomes the input and output with one Info line each, opened by the
// parser that starts then; later refreshes say nothing more. A request met
// from the start and then by another device is a plain SUCCESS again.
TEST_F(ServiceTest, ANameThatMatchedNothingTakesTheDeviceThatComesLater) {
    copy_setting_name(settings.input_name, "late keys");
    copy_setting_name(settings.output_name, "late synth");
    make({"Zindo Pelkwin:in"}, {"Zindo Pelkwin:out"});
    EXPECT_EQ(reports(),
              "Warning: Couldn't find input \"late keys\", using \"Zindo Pelkwin:in\" instead\n"
              "Warning: Couldn't find output \"late synth\", using \"Zindo Pelkwin:out\" instead\n");
    midi->refresh_nodes();
    EXPECT_EQ(reports(), "");  // still unmet: said once

    unsigned keys = fake_midi_add(true, "Late Keys MIDI 1");
    unsigned synth = fake_midi_add(false, "Late Synth MIDI 1");
    midi->refresh_nodes();
    EXPECT_EQ(reports(),
              "Info: \"late keys\" is here now: the input is \"Late Keys MIDI 1\"\n"
              "Info: \"late synth\" is here now: the output is \"Late Synth MIDI 1\"\n");
    EXPECT_EQ(chosen_input, 1);
    EXPECT_EQ(chosen_output, 1);
    EXPECT_EQ(midi->open_input(false), 1);
    EXPECT_TRUE(fake_input_open(keys));
    EXPECT_EQ(midi->open_output(), 1);
    EXPECT_TRUE(fake_output_open(synth));
    midi->close_inputs();
    midi->refresh_nodes();
    EXPECT_EQ(reports(), "");

    // Gone and back under its name: the same node, nothing to say.
    fake_midi_plug(true, keys, false);
    midi->refresh_nodes();
    fake_midi_plug(true, keys, true);
    midi->refresh_nodes();
    EXPECT_EQ(chosen_input, 1);
    EXPECT_EQ(reports(), "");
}

// The same request met while the parser runs: the newcomer takes the open
// input (with its system-exclusive buffers) and the open output at once.
// What sounds on the fallback is released there, and the fallback output is
// let go; the parser's sends to the node it holds go to the newcomer, whose
// ledger knows nothing of the notes of the fallback.
TEST_F(ServiceTest, ALateDeviceTakesTheRunningParsersInputAndOutputAtOnce) {
    copy_setting_name(settings.input_name, "late keys");
    copy_setting_name(settings.output_name, "late synth");
    make({"Zindo Pelkwin:in"}, {"Zindo Pelkwin:out"});
    ASSERT_EQ(midi->open_input(true), 0);
    ASSERT_EQ(midi->open_output(), 0);
    install({-1});
    auto message = [](uint32_t word) {
        Message m;
        m.status = uint8_t(word);
        m.data1 = uint8_t(word >> 8);
        m.data2 = uint8_t(word >> 16);
        m.node = 0;
        return m;
    };
    auto send = [&](uint32_t word) {
        Message m = message(word);
        midi->send(&m);
    };
    send(0x643C90);  // sounds on the fallback
    send(0x643D90);
    send(0x003D90);  // released there before the newcomer comes
    send(0x7F40B0);  // the pedal down
    reports();
    EXPECT_FALSE(midi->take_late_devices());  // nothing came: nothing changes
    EXPECT_EQ(reports(), "");

    unsigned keys = fake_midi_add(true, "Late Keys MIDI 1");
    unsigned synth = fake_midi_add(false, "Late Synth MIDI 1");
    fake_clear_sends();
    EXPECT_TRUE(midi->take_late_devices());
    EXPECT_EQ(reports(),
              "Info: \"late keys\" is here now: the input is \"Late Keys MIDI 1\"\n"
              "Info: \"late synth\" is here now: the output is \"Late Synth MIDI 1\"\n");
    std::vector<FakeSend> sends = fake_sends();
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].device, 0u);
    EXPECT_EQ(sends[0].word & 0xFFFF, 0x3C80u);
    EXPECT_EQ(sends[1].device, 0u);
    EXPECT_EQ(sends[1].word, 0x0040B0u);
    EXPECT_FALSE(fake_input_open(0));
    EXPECT_TRUE(fake_input_started(keys));
    EXPECT_GT(fake_buffers_held(keys), 0);
    EXPECT_TRUE(fake_output_open(synth));
    EXPECT_FALSE(fake_output_open(0));  // let go, its releases sent

    // The parser goes on with the numbers it holds.
    fake_clear_sends();
    send(0x003C90);  // a release of the fallback's note: the newcomer never sounded it
    send(0x643E90);
    Message at = message(0x643F90);
    midi->send_at(&at, clock_now_us());
    sends = fake_sends();
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].device, synth);
    EXPECT_EQ(sends[0].word, 0x643E90u);
    EXPECT_EQ(sends[1].device, synth);
    EXPECT_EQ(midi->last_sent(0), 1);  // the newcomer's numbers
    EXPECT_FALSE(fake_inject_short(0, 0x403C90, 5));
    EXPECT_TRUE(fake_inject_short(keys, 0x403C90, 5));
    drain();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].node, 1);
    EXPECT_EQ(delivered[0].data1, 0x3C);

    EXPECT_FALSE(midi->take_late_devices());  // met: said once
    fake_clear_sends();
    EXPECT_EQ(midi->release_sounding(), 2);
    sends = fake_sends();
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].device, synth);
    EXPECT_EQ(sends[1].device, synth);
    EXPECT_EQ(reports(), "");

    // The next choice: the newcomer stays chosen, and what the last run left
    // addressed to the fallback's node still reaches it.
    midi->close_inputs();
    midi->refresh_nodes();
    EXPECT_TRUE(fake_output_open(synth));
    EXPECT_EQ(chosen_input, 1);
    EXPECT_EQ(chosen_output, 1);
    fake_clear_sends();
    send(0x643C90);
    ASSERT_EQ(fake_sends().size(), 1u);
    EXPECT_EQ(fake_sends()[0].device, synth);
    EXPECT_EQ(reports(), "");
}

// Only one request unmet: the other side goes on untouched (the open input
// is not closed and opened again), and a side the parser did not open is
// only chosen, for the next parser.
TEST_F(ServiceTest, ALateDeviceLeavesTheSideThatWasMetAndOpensNothingTheParserDidNotOpen) {
    copy_setting_name(settings.input_name, "keys");
    copy_setting_name(settings.output_name, "late synth");
    make({"Keys"}, {"Zindo Pelkwin:out"});
    ASSERT_EQ(midi->open_input(false), 0);
    install({-1});
    reports();
    int input_opens = fake_calls(MidiOp::in_open);
    unsigned synth = fake_midi_add(false, "Late Synth");
    EXPECT_TRUE(midi->take_late_devices());
    EXPECT_EQ(reports(), "Info: \"late synth\" is here now: the output is \"Late Synth\"\n");
    EXPECT_EQ(fake_calls(MidiOp::in_open), input_opens);
    EXPECT_FALSE(fake_output_open(synth));
    EXPECT_EQ(chosen_output, 1);
    EXPECT_TRUE(fake_inject_short(0, 0x403C90, 5));
    drain();
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(midi->open_output(), 1);
    EXPECT_TRUE(fake_output_open(synth));
}

// A message to a gone node goes nowhere, with one Warning a node and run:
// whether it was open when its device went (the handle stays, away) or not.
TEST_F(ServiceTest, MessagesToAGoneNodeGoNowhereWithOneWarningANodeAndRun) {
    copy_setting_name(settings.output_name, "synth");
    make({}, {"Synth", "Drums"});
    EXPECT_EQ(midi->open_output(), 0);
    reports();
    fake_midi_plug(false, 0, false);  // open and away
    fake_midi_plug(false, 1, false);  // closed, and gone at the next refresh
    // Sends a note-on to the given node, with a new Message for each call.
    auto send_to = [&](uint8_t node) {
        Message m;
        m.status = 0x90;
        m.data1 = 0x3C;
        m.data2 = 0x40;
        m.node = node;
        midi->send(&m);
    };
    // Three sends before the refresh give one Warning, the first in the expected text.
    for (int i = 0; i < 3; ++i) send_to(0);
    // The refresh starts a new run, so Synth is warned about once more although it was already
    // reported.
    midi->refresh_nodes();
    // Alternating between the nodes shows that the warned mark is kept for each node: six sends
    // give one Warning for Synth and one for Drums.
    for (int i = 0; i < 3; ++i) {
        send_to(0);
        send_to(1);
    }
    EXPECT_TRUE(fake_sends().empty());
    EXPECT_EQ(reports(),
              "Warning: on \"Synth\" (node 0) the device has gone: its output goes nowhere\n"
              "Warning: on \"Synth\" (node 0) the device has gone: its output goes nowhere\n"
              "Warning: on \"Drums\" (node 1) the device has gone: its output goes nowhere\n");

    // Back under the same name: the same node, still open, plays it again.
    fake_midi_plug(false, 0, true);
    midi->refresh_nodes();
    send_to(0);
    // Fatal on a mismatch, because the next line reads the first element.
    ASSERT_EQ(fake_sends().size(), 1u);
    EXPECT_EQ(fake_sends()[0].device, 0u);
    EXPECT_TRUE(fake_output_open(0));
    EXPECT_EQ(reports(), "");
}

// The device callback reads the input table on a backend's own thread,
// without a lock, while the main thread replaces the tables at each refresh:
// it sees the old table or the new one, whole, and the old one is freed only
// once no callback can still hold it (ThreadSanitizer and ASan watch).
TEST_F(ServiceTest, CallbacksReadTheNodeTablesWhileRefreshesReplaceThem) {
    std::strcpy(settings.serial_ports, "1");
    make({"Keys", "Pads"}, {"Synth"});
    install({-1});
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::thread backend([&] {
        // A handle of no node (looked up by its address, never read), and a
        // serial reader's error on its node: both walk the table.
        MidiHandle* stranger = reinterpret_cast<MidiHandle*>(&calls);
        while (!stop.load()) {
            device_callback(stranger, MIM_DATA, 0, 0x403C90, 0);
            device_callback(nullptr, MIM_ERROR, 2, 0, 0);
            calls.fetch_add(1);
        }
    });
    for (int i = 0; i < 200; ++i) {
        // Tables of a new size now and then, so that a stale count would read
        // past the end.
        if (i % 25 == 0) fake_midi_add(true, "Added " + std::to_string(i));
        midi->refresh_nodes();
        drain();
        while (i == 0 && calls.load() == 0) yield_thread();
    }
    stop.store(true);
    backend.join();
    drain();
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(midi->input_count(), 2 + 8 + 1);
    reports();
}

// A fallback with a system exclusive still going out is not closed while
// the scheduler may take that send back: it is let go at the next refresh.
TEST_F(ServiceTest, AFallbackWithASystemExclusiveInFlightIsLetGoAtTheNextRefresh) {
    copy_setting_name(settings.output_name, "late synth");
    make({}, {"Zindo Pelkwin:out"});
    ASSERT_EQ(midi->open_output(), 0);
    fake_set_auto_done(false);
    Message sysex;
    std::vector<uint8_t> bytes = sysex_of(8);
    sysex.set_sysex(bytes.data(), int(bytes.size()));
    sysex.node = 0;
    midi->send(&sysex);
    ASSERT_EQ(fake_outstanding_long_sends(0), 1);
    unsigned synth = fake_midi_add(false, "Late Synth");
    EXPECT_TRUE(midi->take_late_devices());
    EXPECT_TRUE(fake_output_open(synth));
    EXPECT_TRUE(fake_output_open(0));
    EXPECT_TRUE(fake_deliver_done(0));
    midi->refresh_nodes();
    EXPECT_FALSE(fake_output_open(0));
    EXPECT_TRUE(fake_output_open(synth));
    reports();
}

// With no device at the start the fallback is a MIDIator's output: its note
// is released on the line, and the output is let go at the next refresh.
TEST_F(ServiceTest, AMIDIatorFallbackGetsItsReleasesAndIsLetGoAtTheNextRefresh) {
    std::strcpy(settings.serial_ports, "1");
    copy_setting_name(settings.output_name, "late synth");
    make({}, {});
    ASSERT_EQ(midi->open_output(), 0);
    Message on;
    on.status = 0x90;
    on.data1 = 0x3C;
    on.data2 = 0x40;
    on.node = 0;
    midi->send(&on);
    unsigned synth = fake_midi_add(false, "Late Synth");
    EXPECT_TRUE(midi->take_late_devices());
    EXPECT_TRUE(fake_output_open(synth));
    EXPECT_EQ(chosen_output, 4);  // after the MIDIator's four
    on.data2 = 0;
    midi->send(&on);  // the parser's own release: sent already
    EXPECT_TRUE(fake_sends().empty());
    EXPECT_TRUE(output_table->items[0].open);
    midi->refresh_nodes();
    EXPECT_FALSE(output_table->items[0].open);
    std::vector<uint8_t> sent;
    {
        std::lock_guard<std::mutex> hold(capture_lock);
        sent = NullPort::transmitted;  // whole: the close let it all out
    }
    // The selection of output 1 aside: the note, then its release.
    const std::vector<uint8_t> note{0x90, 0x3C, 0x40}, release{0x80, 0x3C, 0x40};
    auto on_at = std::search(sent.begin(), sent.end(), note.begin(), note.end());
    ASSERT_NE(on_at, sent.end());
    EXPECT_NE(std::search(on_at, sent.end(), release.begin(), release.end()), sent.end());
    reports();
}

// The take-over while a scheduler thread sends notes to the fallback's node
// and takes input, and a device thread plays: no note is released on a
// device that never sounded it, none is left sounding on either, and what
// the newcomer plays reaches the handlers (ThreadSanitizer and ASan watch).
TEST_F(ServiceTest, ALateDeviceTakesOverWhileTheSchedulerSendsAndInputFlows) {
    copy_setting_name(settings.input_name, "late keys");
    copy_setting_name(settings.output_name, "late synth");
    make({"Zindo Pelkwin:in"}, {"Zindo Pelkwin:out"});
    ASSERT_EQ(midi->open_input(true), 0);
    ASSERT_EQ(midi->open_output(), 0);
    install({-1});
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread scheduler([&] {
        for (int i = 0; !stop.load(); ++i) {
            Message m;
            m.status = 0x90;
            m.data1 = uint8_t(60 + i % 8);
            m.data2 = 0x40;
            m.node = 0;
            midi->send(&m);
            m.data2 = 0;
            midi->send(&m);
            if (i % 3 == 0) {
                m.data1 = 0x30;  // one held across the take-over
                m.data2 = i % 2 == 0 ? 0x40 : 0;
                midi->send(&m);
            }
            drain();
            rounds.fetch_add(1);
        }
    });
    std::atomic<unsigned> playing{0};  // the fake input the device thread plays into
    std::atomic<int> played{0};
    std::thread device([&] {
        while (!stop.load())
            if (fake_inject_short(playing.load(), 0x403C90, 5) && playing.load() != 0) played.fetch_add(1);
    });
    while (rounds.load() < 50) yield_thread();
    unsigned keys = fake_midi_add(true, "Late Keys");
    unsigned synth = fake_midi_add(false, "Late Synth");
    EXPECT_TRUE(midi->take_late_devices());
    playing.store(keys);
    int after = rounds.load();
    // The limit only ends a test that fails.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((rounds.load() < after + 50 || played.load() < 10) && std::chrono::steady_clock::now() < give_up)
        yield_thread();
    stop.store(true);
    scheduler.join();
    device.join();
    drain();
    midi->release_sounding();
    int sounding[2][128] = {};
    for (const FakeSend& f : fake_sends()) {
        ASSERT_TRUE(f.device == 0 || f.device == synth);
        int& n = sounding[f.device == 0 ? 0 : 1][f.bytes[1]];
        bool on = (f.bytes[0] & 0xF0) == 0x90 && f.bytes[2] != 0;
        if ((f.bytes[0] & 0xF0) == 0xB0) continue;
        if (on) {
            ++n;
        } else {
            ASSERT_GT(n, 0) << "a release of key " << int(f.bytes[1]) << " that never sounded on " << f.device;
            --n;
        }
    }
    for (int d = 0; d < 2; ++d)
        for (int k = 0; k < 128; ++k) EXPECT_EQ(sounding[d][k], 0) << d << "/" << k << " left sounding";
    int from_keys = 0;
    for (const Delivered& d : delivered) from_keys += d.node == 1;
    EXPECT_GE(from_keys, 10);
    reports();
}

}  // namespace
}  // namespace midi_test
