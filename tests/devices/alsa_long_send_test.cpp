// Long sends through the ALSA sequencer under the device layer, out to "Midi
// Through" and back: system exclusive of 1 KB and 64 KiB (what the ALSA
// input holds) comes back byte for byte, with the short message sent after
// each one after it, although the dumps are larger than the sequencer's pool
// takes at once. Runs where there is a sequencer (the ALSA guest:
// ../shared/alsa-vm/run-in-alsa-vm.sh BUILD/tests ./platform_tests
// --gtest_filter='AlsaLongSend.*'); skipped elsewhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "devices/midi_backend.h"
#include "tests/devices/long_send_rig.h"

namespace {

TEST(AlsaLongSend, DumpsComeBackThroughMidiThroughWholeAndInOrder) {
    if (!std::filesystem::exists("/dev/snd/seq")) GTEST_SKIP() << "no ALSA sequencer here";
    const char* was = std::getenv("ZINDO_MIDI");
    std::string before = was != nullptr ? was : "";
    setenv("ZINDO_MIDI", "alsa", 1);
    midi_backend_override(nullptr);
    midi_devices_refresh();
    unsigned in_dev = long_send::device_like(true, "Midi Through Port-0"),
             out_dev = long_send::device_like(false, "Midi Through Port-0");
    ASSERT_LT(in_dev, midiInGetNumDevs());
    ASSERT_LT(out_dev, midiOutGetNumDevs());

    const size_t sizes[] = {1000, 8192, 65536};
    long_send::Round r;
    ASSERT_NO_FATAL_FAILURE(long_send::send_three_dumps(in_dev, out_dev, sizes, 20, &r));
    setenv("ZINDO_MIDI", before.c_str(), 1);
    midi_devices_refresh();

    // The sending side's promise: every dump completed, none refused or cut
    // off, and what arrived came whole and in the order sent. The receiving
    // side is this process's own input, whose sequencer queue may overflow
    // on a slow machine (the ALSA guest is emulated): only when it counted no
    // loss must everything have arrived.
    EXPECT_EQ(r.done, 3);
    uint64_t in_lost = 0, out_lost = 0;
    midi_device_losses(&in_lost, &out_lost);
    EXPECT_EQ(out_lost, 0u);
    for (const MIDIHDR& h : r.headers) {
        EXPECT_EQ(h.bytes_recorded, h.buffer_length);
        EXPECT_EQ(h.flags & MHDR_FAILED, 0u);
    }
    std::string seen;
    for (const long_send::Heard& h : r.got)
        seen += (h.msg == MIM_DATA ? " note" : " dump:" + std::to_string(h.bytes.size()));
    if (in_lost == 0) {
        EXPECT_EQ(r.got.size(), 6u) << seen;
    }
    size_t next = 0;  // the first dump that may still come
    for (size_t k = 0; k < r.got.size(); ++k) {
        if (r.got[k].msg != MIM_LONGDATA) continue;
        while (next < 3 && r.got[k].bytes.size() != r.dumps[next].size()) ++next;
        ASSERT_LT(next, 3u) << "a dump came back of a size never sent, or out of order:" << seen;
        EXPECT_TRUE(r.got[k].bytes == r.dumps[next]) << "dump " << next << " differs";
        ++next;
    }
}

}  // namespace
