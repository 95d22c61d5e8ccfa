// The fake MIDI backend of the tests (tests/support/midi_fake.h): named devices,
// input injected from the test's thread, every send captured, failures on
// demand through the layer's fault hook. It is not registered; a test installs
// it, and it then replaces the whole device list.
#include <cstdio>
#include <deque>
#include <mutex>

#include "platform/timer.h"
#include "tests/support/midi_fake.h"

namespace {

struct FakeInput {
    std::string name;
    MidiHandle* handle = nullptr;
    bool open = false;
    bool started = false;
};

struct FakeOutput {
    std::string name;
    MidiHandle* handle = nullptr;
    bool open = false;
    bool lost = false;  // its "server" went away: sends fail, port_lost says so
    std::deque<MIDIHDR*> outstanding;
};

struct FailureRule {
    MMRESULT code = MMSYSERR_NOERROR;
    int skip = 0;
    int times = 0;   // < 0: for ever
};

struct Fake {
    std::mutex lock;
    std::vector<FakeInput> inputs;
    std::vector<FakeOutput> outputs;
    std::vector<FakeSend> sends;
    FailureRule rules[int(MidiOp::count)];
    int calls[int(MidiOp::count)] = {};
    bool auto_done = true;
};

Fake& fake() {
    static Fake* f = new Fake;
    return *f;
}

int refresh() { return 1; }

unsigned input_count() {
    std::lock_guard<std::mutex> g(fake().lock);
    return unsigned(fake().inputs.size());
}

unsigned output_count() {
    std::lock_guard<std::mutex> g(fake().lock);
    return unsigned(fake().outputs.size());
}

MMRESULT input_caps(unsigned index, MIDIINCAPS* caps) {
    std::lock_guard<std::mutex> g(fake().lock);
    std::snprintf(caps->product_name, sizeof caps->product_name, "%s",
                  fake().inputs[index].name.c_str());
    return MMSYSERR_NOERROR;
}

MMRESULT output_caps(unsigned index, MIDIOUTCAPS* caps) {
    std::lock_guard<std::mutex> g(fake().lock);
    std::snprintf(caps->product_name, sizeof caps->product_name, "%s",
                  fake().outputs[index].name.c_str());
    return MMSYSERR_NOERROR;
}

// Ports are the device numbers, offset by one so that none is null.
void* as_port(unsigned index) { return reinterpret_cast<void*>(uintptr_t(index) + 1); }
unsigned as_index(void* port) { return unsigned(reinterpret_cast<uintptr_t>(port) - 1); }

MMRESULT open_input(unsigned index, MidiHandle* handle, void** port) {
    std::lock_guard<std::mutex> g(fake().lock);
    FakeInput& in = fake().inputs[index];
    if (in.open) return MMSYSERR_ALLOCATED;
    in.open = true;
    in.handle = handle;
    *port = as_port(index);
    return MMSYSERR_NOERROR;
}

MMRESULT start_input(void* port) {
    std::lock_guard<std::mutex> g(fake().lock);
    fake().inputs[as_index(port)].started = true;
    return MMSYSERR_NOERROR;
}

MMRESULT stop_input(void* port) {
    std::lock_guard<std::mutex> g(fake().lock);
    fake().inputs[as_index(port)].started = false;
    return MMSYSERR_NOERROR;
}

MMRESULT close_input(void* port) {
    std::lock_guard<std::mutex> g(fake().lock);
    FakeInput& in = fake().inputs[as_index(port)];
    in.open = false;
    in.started = false;
    in.handle = nullptr;
    return MMSYSERR_NOERROR;
}

MMRESULT open_output(unsigned index, MidiHandle* handle, void** port) {
    std::lock_guard<std::mutex> g(fake().lock);
    FakeOutput& out = fake().outputs[index];
    if (out.open) return MMSYSERR_ALLOCATED;
    out.open = true;
    out.handle = handle;
    *port = as_port(index);
    return MMSYSERR_NOERROR;
}

MMRESULT send_short(void* port, uint32_t word, const uint8_t* bytes, int n) {
    std::lock_guard<std::mutex> g(fake().lock);
    if (fake().outputs[as_index(port)].lost) return MIDIERR_NODEVICE;
    fake().sends.push_back(FakeSend{as_index(port), false, word, std::vector<uint8_t>(bytes, bytes + n)});
    return MMSYSERR_NOERROR;
}

MMRESULT send_long(void* port, MIDIHDR* header) {
    MidiHandle* handle;
    bool done_now;
    {
        std::lock_guard<std::mutex> g(fake().lock);
        FakeOutput& out = fake().outputs[as_index(port)];
        if (out.lost) return MIDIERR_NODEVICE;
        const uint8_t* b = reinterpret_cast<const uint8_t*>(header->data);
        fake().sends.push_back(
            FakeSend{as_index(port), true, 0, std::vector<uint8_t>(b, b + header->buffer_length)});
        done_now = fake().auto_done;
        if (!done_now) out.outstanding.push_back(header);
        handle = out.handle;
    }
    if (done_now) midi_out_done(handle, header);
    return MMSYSERR_NOERROR;
}

// Long sends still outstanding are given up on, as a device that closes
// with its queue unsent does.
MMRESULT close_output(void* port) {
    std::deque<MIDIHDR*> left;
    MidiHandle* handle;
    {
        std::lock_guard<std::mutex> g(fake().lock);
        FakeOutput& out = fake().outputs[as_index(port)];
        left.swap(out.outstanding);
        handle = out.handle;
        out.open = false;
        out.handle = nullptr;
    }
    for (MIDIHDR* h : left) midi_out_failed(handle, h, 0);
    return MMSYSERR_NOERROR;
}

int port_lost(void* port) {
    std::lock_guard<std::mutex> g(fake().lock);
    unsigned i = as_index(port);
    return i < fake().outputs.size() && fake().outputs[i].lost ? 1 : 0;
}

MMRESULT fault(MidiOp op) {
    std::lock_guard<std::mutex> g(fake().lock);
    ++fake().calls[int(op)];
    FailureRule& r = fake().rules[int(op)];
    if (r.times == 0) return MMSYSERR_NOERROR;
    if (r.skip > 0) {
        --r.skip;
        return MMSYSERR_NOERROR;
    }
    if (r.times > 0) --r.times;
    return r.code;
}

const MidiBackend backend = {
    "fake", 0, refresh, input_count, output_count, input_caps, output_caps,
    open_input, start_input, stop_input, close_input,
    open_output, send_short, send_long, close_output,
    fault,
};

// A "server" only so that a test can make an output go away.
const MidiBackendServer fake_server = {&backend, "fake server", nullptr, port_lost};
MidiServerRegistration fake_server_registration(&fake_server);

// The handle of an input that is open and started, or null.
MidiHandle* started_input(unsigned input) {
    std::lock_guard<std::mutex> g(fake().lock);
    if (input >= fake().inputs.size()) return nullptr;
    const FakeInput& in = fake().inputs[input];
    return in.open && in.started ? in.handle : nullptr;
}

}  // namespace

void fake_midi_install(const std::vector<std::string>& inputs,
                       const std::vector<std::string>& outputs) {
    {
        Fake& f = fake();
        std::lock_guard<std::mutex> g(f.lock);
        f.inputs.clear();
        f.outputs.clear();
        f.inputs.resize(inputs.size());
        for (size_t i = 0; i < inputs.size(); ++i) f.inputs[i].name = inputs[i];
        f.outputs.resize(outputs.size());
        for (size_t i = 0; i < outputs.size(); ++i) f.outputs[i].name = outputs[i];
        f.sends.clear();
        for (FailureRule& r : f.rules) r = FailureRule{};
        for (int& c : f.calls) c = 0;
        f.auto_done = true;
    }
    midi_backend_override(&backend);
    midi_devices_refresh();
}

void fake_midi_install(std::initializer_list<const char*> inputs,
                       std::initializer_list<const char*> outputs) {
    fake_midi_install(std::vector<std::string>(inputs.begin(), inputs.end()),
                      std::vector<std::string>(outputs.begin(), outputs.end()));
}

void fake_midi_remove() {
    midi_backend_override(nullptr);
    midi_devices_refresh();
}

// A device delivers one message at a time (the service's input queue has one
// writer); tests inject from several threads, so the injections take turns.
static std::mutex inject_lock;

bool fake_inject_short(unsigned input, uint32_t word, uint32_t stamp_ms) {
    MidiHandle* h = started_input(input);
    if (h == nullptr) return false;
    std::lock_guard<std::mutex> turn(inject_lock);
    midi_in_short(h, word, stamp_ms);
    return true;
}

bool fake_inject_sysex(unsigned input, const std::vector<uint8_t>& bytes) {
    MidiHandle* h = started_input(input);
    if (h == nullptr) return false;
    std::lock_guard<std::mutex> turn(inject_lock);
    midi_in_sysex(h, bytes.data(), uint32_t(bytes.size()));
    return true;
}

bool fake_inject_bytes(unsigned input, const std::vector<uint8_t>& bytes, int64_t stamp_ns) {
    MidiHandle* h = started_input(input);
    if (h == nullptr) return false;
    std::lock_guard<std::mutex> turn(inject_lock);
    midi_in_bytes(h, bytes.data(), bytes.size(), stamp_ns != 0 ? stamp_ns : monotonic_ns());
    return true;
}

bool fake_inject_short_at(unsigned input, uint32_t word, int64_t ns) {
    MidiHandle* h = started_input(input);
    if (h == nullptr) return false;
    std::lock_guard<std::mutex> turn(inject_lock);
    midi_in_short_at(h, word, ns);
    return true;
}

bool fake_inject_sysex_at(unsigned input, const std::vector<uint8_t>& bytes, int64_t ns) {
    MidiHandle* h = started_input(input);
    if (h == nullptr) return false;
    std::lock_guard<std::mutex> turn(inject_lock);
    midi_in_sysex_at(h, bytes.data(), uint32_t(bytes.size()), ns);
    return true;
}

bool fake_inject_error(unsigned input) {
    MidiHandle* h = started_input(input);
    if (h == nullptr) return false;
    std::lock_guard<std::mutex> turn(inject_lock);
    midi_in_error(h);
    return true;
}

bool fake_inject_long_error(unsigned input) {
    MidiHandle* h = started_input(input);
    if (h == nullptr) return false;
    std::lock_guard<std::mutex> turn(inject_lock);
    midi_in_long_error(h);
    return true;
}

bool fake_inject_raw(unsigned input, unsigned msg, uintptr_t param1, uintptr_t param2) {
    MidiHandle* h = started_input(input);
    if (h == nullptr) return false;
    std::lock_guard<std::mutex> turn(inject_lock);
    midi_in_raw(h, msg, param1, param2);
    return true;
}

std::vector<FakeSend> fake_sends() {
    std::lock_guard<std::mutex> g(fake().lock);
    return fake().sends;
}

void fake_clear_sends() {
    std::lock_guard<std::mutex> g(fake().lock);
    fake().sends.clear();
}

void fake_set_auto_done(bool on) {
    std::lock_guard<std::mutex> g(fake().lock);
    fake().auto_done = on;
}

bool fake_deliver_done(unsigned output) {
    MidiHandle* handle;
    MIDIHDR* header;
    {
        std::lock_guard<std::mutex> g(fake().lock);
        if (output >= fake().outputs.size()) return false;
        FakeOutput& out = fake().outputs[output];
        if (out.outstanding.empty() || out.handle == nullptr) return false;
        header = out.outstanding.front();
        out.outstanding.pop_front();
        handle = out.handle;
    }
    midi_out_done(handle, header);
    return true;
}

bool fake_deliver_failed(unsigned output, uint32_t bytes_sent) {
    MidiHandle* handle;
    MIDIHDR* header;
    {
        std::lock_guard<std::mutex> g(fake().lock);
        if (output >= fake().outputs.size()) return false;
        FakeOutput& out = fake().outputs[output];
        if (out.outstanding.empty() || out.handle == nullptr) return false;
        header = out.outstanding.front();
        out.outstanding.pop_front();
        handle = out.handle;
    }
    midi_out_failed(handle, header, bytes_sent);
    return true;
}

void fake_output_lost(unsigned output) {
    std::lock_guard<std::mutex> g(fake().lock);
    if (output < fake().outputs.size()) fake().outputs[output].lost = true;
}

int fake_outstanding_long_sends(unsigned output) {
    std::lock_guard<std::mutex> g(fake().lock);
    return output < fake().outputs.size() ? int(fake().outputs[output].outstanding.size()) : 0;
}

void fake_fail(MidiOp op, MMRESULT code, int skip, int times) {
    std::lock_guard<std::mutex> g(fake().lock);
    fake().rules[int(op)] = FailureRule{code, skip, times};
}

void fake_clear_failures() {
    std::lock_guard<std::mutex> g(fake().lock);
    for (FailureRule& r : fake().rules) r = FailureRule{};
}

int fake_calls(MidiOp op) {
    std::lock_guard<std::mutex> g(fake().lock);
    return fake().calls[int(op)];
}

bool fake_input_open(unsigned input) {
    std::lock_guard<std::mutex> g(fake().lock);
    return input < fake().inputs.size() && fake().inputs[input].open;
}

bool fake_input_started(unsigned input) {
    std::lock_guard<std::mutex> g(fake().lock);
    return input < fake().inputs.size() && fake().inputs[input].started;
}

bool fake_output_open(unsigned output) {
    std::lock_guard<std::mutex> g(fake().lock);
    return output < fake().outputs.size() && fake().outputs[output].open;
}

int fake_buffers_held(unsigned input) {
    MidiHandle* h;
    {
        std::lock_guard<std::mutex> g(fake().lock);
        if (input >= fake().inputs.size() || !fake().inputs[input].open) return 0;
        h = fake().inputs[input].handle;
    }
    return midi_in_buffers_held(h);
}
