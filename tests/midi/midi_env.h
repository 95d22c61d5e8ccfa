// A MIDI service on the fake backend for the service's own tests: no
// scheduler thread (the tests call process_input themselves, under the big
// lock, when they choose), a text window writing to a capturing hook, and a
// parser whose handlers record what they receive.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "midi/midi_svc.h"
#include "midi/nodes.h"
#include "devices/serial/serial_port.h"
#include "tests/support/capture.h"
#include "tests/support/midi_fake.h"

namespace midi_test {

using test_support::capture_hook;
// Also guards what the null serial port transmits.
inline std::mutex& capture_lock = test_support::capture().lock;

// What a delivered Message carried, with the buffers the device held at the
// moment the handler ran.
struct Delivered {
    int32_t time;
    int node;
    uint8_t status, data1, data2;
    std::vector<uint8_t> bytes;
    int buffers_held;
    int64_t arrival_us;
};

inline std::vector<Delivered> delivered;
inline unsigned held_input = 0;   // the fake input whose buffers the handlers count

inline void record(const Message* m) {
    Delivered d{m->time, m->node, m->status, m->data1, m->data2, {}, fake_buffers_held(held_input), m->arrival_us};
    if (m->ext) d.bytes.assign(m->ext->sysex.data, m->ext->sysex.data + m->ext->sysex.length);
    delivered.push_back(d);
}

// A serial port that is always there and does nothing.
class NullPort : public SerialPort {
public:
    ~NullPort() override { ++destroyed; }
    bool open(const char*) override { return true; }
    bool get_state() override { return true; }
    bool set_state() override { return true; }
    bool set_timeouts() override { return true; }
    bool close() override { return true; }
    bool set_rts(bool) override { return true; }
    bool set_dtr(bool) override { return true; }
    bool transmit(uint8_t byte) override {
        std::lock_guard<std::mutex> hold(capture_lock);
        transmitted.push_back(byte);
        return true;
    }
    int read_byte(uint8_t*, int wait_ms) override {
        // No line: nothing ever comes. A wait without limit rests in short
        // steps, so that a stop is seen.
        sleep_ms(uint32_t(wait_ms < 0 || wait_ms > 5 ? 5 : wait_ms));
        return 0;
    }
    bool is_open() const override { return true; }

    static inline std::vector<uint8_t> transmitted;
    static inline std::atomic<int> destroyed{0};
};

inline SerialPort* make_null_port() { return new NullPort; }

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> hold(capture_lock);
            test_support::capture().text.clear();
            NullPort::transmitted.clear();
        }
        delivered.clear();
        held_input = 0;
        window.open(capture_hook);
    }

    void TearDown() override {
        set_current_handlers(nullptr);
        if (midi) {
            // Closing queues the returned buffers; no record may be left for
            // the next test's service.
            midi->close_inputs();
            drain();
            midi.reset();
        }
        window.close();
        set_serial_port_factory(nullptr);
        fake_midi_remove();
    }

    // Installs the fake devices and builds the service over them.
    void make(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
        fake_midi_install(inputs, outputs);
        set_serial_port_factory(make_null_port);
        midi = std::make_unique<MIDIsvc>(&settings, &big_lock, &sink);
    }

    // Runs process_input as the scheduler thread would.
    void drain() {
        CriticalSection::Guard hold(big_lock);
        midi->process_input();
    }

    // Everything the window has written since the last call.
    std::string reports() {
        window.close();
        window.open(capture_hook);
        return test_support::take_captured();
    }

    // A parser whose handlers record; slots chosen by kind (-1: all eight).
    void install(std::vector<int> kinds) {
        static MessageHandler MessageHandlers::*const slots[8] = {
            &MessageHandlers::note_off,       &MessageHandlers::note_on,        &MessageHandlers::key_pressure,
            &MessageHandlers::control_change, &MessageHandlers::program_change, &MessageHandlers::channel_pressure,
            &MessageHandlers::pitch_bend,     &MessageHandlers::system};
        for (auto slot : slots) parser.*slot = nullptr;
        for (int k : kinds) {
            if (k < 0)
                for (auto slot : slots) parser.*slot = record;
            else
                parser.*slots[k] = record;
        }
        set_current_handlers(&parser);
    }

    text_win window;
    text_win* sink = &window;
    CriticalSection big_lock;
    Settings settings;
    std::unique_ptr<MIDIsvc> midi;
    MessageHandlers parser;
};

inline std::vector<uint8_t> sysex_of(int n) {
    std::vector<uint8_t> b(size_t(n), 0x11);
    b.front() = 0xF0;
    b.back() = 0xF7;
    for (int i = 1; i < n - 1; ++i) b[size_t(i)] = uint8_t(i & 0x7F);
    return b;
}

}  // namespace midi_test
