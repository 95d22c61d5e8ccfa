// The running status of one MIDI line on the way out, as MIDI 1.0 has it: a
// channel message whose status is the one the line last carried may go
// without its status byte; a system common message or a system exclusive
// ends the running status; real-time messages (F8 to FF) may go anywhere on
// the line and leave it alone. One keeper for each line: a device output's
// handle (devices/device_output.cpp, when the service asks for running
// status) and a MIDIator's line, which its four outputs share (a change of
// output starts it again).
#pragma once

#include <cstdint>

class RunningStatus {
public:
    // A message of status s goes out now: true when it may go without its
    // status byte. Notes s as the line's running status when it is a
    // channel status.
    bool continues(uint8_t s) {
        if (s >= 0xF8) return false;  // real time: nothing changes
        if (s >= 0xF0) {
            last_ = 0;  // system common, a system exclusive
            return false;
        }
        if (s == last_) return true;
        last_ = s;
        return false;
    }
    // The next channel message carries its status: after an opening, a
    // change of output, a long send, a line opened again.
    void reset() { last_ = 0; }
    uint8_t last() const { return last_; }

private:
    uint8_t last_ = 0;
};
