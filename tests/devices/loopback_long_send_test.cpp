// Long sends through the virtual loopback under the device layer: system
// exclusive of 1 KB, 64 KiB and 1 MiB comes back byte for byte, each send
// completing in the background, and the short message sent after each one
// comes back after it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "devices/midi_backend.h"
#include "tests/devices/long_send_rig.h"

namespace {

TEST(LoopbackLongSend, AnySizeComesBackWholeAndInOrder) {
    setenv("ZINDO_MIDI", "virtual", 1);
    midi_backend_override(nullptr);
    midi_devices_refresh();
    unsigned in_dev = long_send::device_like(true, "Zindo virtual in"),
             out_dev = long_send::device_like(false, "Zindo virtual out");
    ASSERT_LT(in_dev, midiInGetNumDevs());
    ASSERT_LT(out_dev, midiOutGetNumDevs());

    const size_t sizes[] = {1000, 65536, 1048576};
    long_send::Round r;
    ASSERT_NO_FATAL_FAILURE(long_send::send_three_dumps(in_dev, out_dev, sizes, 60, &r));

    EXPECT_EQ(r.done, 3);
    ASSERT_EQ(r.got.size(), 6u);
    for (int i = 0; i < 3; ++i) {
        const long_send::Heard& dump = r.got[size_t(2 * i)];
        const long_send::Heard& note = r.got[size_t(2 * i + 1)];
        EXPECT_EQ(dump.msg, unsigned(MIM_LONGDATA));
        EXPECT_TRUE(dump.bytes == r.dumps[size_t(i)])
            << "dump " << i << " differs (" << dump.bytes.size() << " bytes)";
        EXPECT_EQ(note.msg, unsigned(MIM_DATA));
        EXPECT_EQ(note.param1, uintptr_t(long_send::after(i)));
        EXPECT_EQ(r.headers[i].bytes_recorded, r.headers[i].buffer_length);
    }
}

}  // namespace
