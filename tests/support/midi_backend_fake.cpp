// The fake MIDI backend of the tests (tests/support/midi_fake.h): named devices,
// input injected from the test's thread, every send captured, failures on
// demand through the layer's fault hook. It is not registered; a test installs
// it, and it then replaces the whole device list.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/timer.h"
#include "tests/support/midi_fake.h"

namespace {

// Keeps a table of pretend devices behind one lock and answers the MIDI layer's backend calls from
// it, while the fake_* functions let a test change the table or feed input. A refresh turns the
// present devices into listed places; opening a place gives a port that carries the device's own
// number, and sends through that port are recorded for the test to read. Input goes the other way:
// an injection takes the handle stored at opening and calls the layer with it. Completions and
// injections reach the layer after the table's lock is released, because that lock is not
// recursive and a call coming back here would deadlock.
struct FakeInput {
    std::string name;
    bool own = false;  // the program's own port (caps.support)
    bool present = true;  // listed by the next refresh
    // Set by open_input and cleared by close_input; injected input is delivered to this handle.
    MidiHandle* handle = nullptr;
    bool open = false;
    bool started = false;
};

// One pretend output. Recovery takes two steps: fake_output_back only sets back, and the next
// open_output then clears lost and back together.
struct FakeOutput {
    std::string name;
    bool own = false;
    bool present = true;
    MidiHandle* handle = nullptr;
    bool open = false;
    bool lost = false;  // its "server" went away: sends fail, port_lost says so
    bool back = false;  // the server is back: the next opening is a working one
    // Long sends accepted but not yet completed, oldest first. It fills only while auto_done is
    // off, and is emptied by the fake_deliver_* functions or by close_output.
    std::deque<MIDIHDR*> outstanding;
};

// A planned failure for one operation: skip calls pass first, then times calls return code. With
// skip 2 and times 1, the first two calls succeed, the third fails and the fourth succeeds. The
// default times of 0 means no failure.
struct FailureRule {
    MMRESULT code = MMSYSERR_NOERROR;
    int skip = 0;
    int times = 0;   // < 0: for ever
};

// The whole state of the fake. The lock guards every member here and the two listed_* vectors
// below.
struct Fake {
    std::mutex lock;
    std::vector<FakeInput> inputs;
    std::vector<FakeOutput> outputs;
    std::vector<FakeSend> sends;
    FailureRule rules[int(MidiOp::count)];
    int calls[int(MidiOp::count)] = {};
    // When true, send_long reports each buffer done before it returns; when false, the buffer
    // waits in outstanding until a test or a close settles it.
    bool auto_done = true;
    int64_t send_ahead_ns = -1;  // -1: sends go at once, timed ones too
    bool slow_closes = false;  // a close with sends outstanding waits as if they still flowed
    int closes_cut = 0;  // such closes the end of the outputs cut short
};

// Built on first use, so it works whatever the order of static initialisation, and never deleted,
// so threads still running at exit find it valid.
Fake& fake() {
    static Fake* f = new Fake;
    return *f;
}

// The devices listed: the present ones, in the fake's order. The layer's index
// is a place in this list; everything else uses the fake's own numbers.
std::vector<unsigned> listed_inputs, listed_outputs;

// Rebuilds both lists from the present flags. With inputs 0, 1 and 2 of which 1 is unplugged, the
// list is {0, 2}, so the layer's place 1 means the fake's input 2.
int refresh() {
    std::lock_guard<std::mutex> g(fake().lock);
    listed_inputs.clear();
    listed_outputs.clear();
    for (unsigned i = 0; i < fake().inputs.size(); ++i)
        if (fake().inputs[i].present) listed_inputs.push_back(i);
    for (unsigned i = 0; i < fake().outputs.size(); ++i)
        if (fake().outputs[i].present) listed_outputs.push_back(i);
    return 1;
}

// Counts what the last refresh listed, so a device plugged or unplugged since then does not change
// the answer yet.
unsigned input_count() {
    std::lock_guard<std::mutex> g(fake().lock);
    return unsigned(listed_inputs.size());
}

unsigned output_count() {
    std::lock_guard<std::mutex> g(fake().lock);
    return unsigned(listed_outputs.size());
}

// The index is a listed place, translated to the fake's number for each lookup. A name longer than
// the field is cut and still ends in a null.
MMRESULT input_caps(unsigned index, MIDIINCAPS* caps) {
    std::lock_guard<std::mutex> g(fake().lock);
    std::snprintf(caps->product_name, sizeof caps->product_name, "%s",
                  fake().inputs[listed_inputs[index]].name.c_str());
    // Or-ed in, so that support bits already set by the caller stay.
    if (fake().inputs[listed_inputs[index]].own) caps->support |= midi_caps_own;
    return MMSYSERR_NOERROR;
}

MMRESULT output_caps(unsigned index, MIDIOUTCAPS* caps) {
    std::lock_guard<std::mutex> g(fake().lock);
    std::snprintf(caps->product_name, sizeof caps->product_name, "%s",
                  fake().outputs[listed_outputs[index]].name.c_str());
    if (fake().outputs[listed_outputs[index]].own) caps->support |= midi_caps_own;
    return MMSYSERR_NOERROR;
}

// Ports are the device numbers, offset by one so that none is null.
void* as_port(unsigned index) { return reinterpret_cast<void*>(uintptr_t(index) + 1); }
// Undoes as_port: device 0 travels as port value 1 and comes back as 0.
unsigned as_index(void* port) { return unsigned(reinterpret_cast<uintptr_t>(port) - 1); }

// The listed place is translated once, here. The port then holds the fake's own number, so a later
// refresh that shifts the places does not redirect an open device.
MMRESULT open_input(unsigned listed, MidiHandle* handle, void** port) {
    std::lock_guard<std::mutex> g(fake().lock);
    unsigned index = listed_inputs[listed];
    FakeInput& in = fake().inputs[index];
    // One opening at a time: a second one is refused until close_input runs.
    if (in.open) return MMSYSERR_ALLOCATED;
    in.open = true;
    in.handle = handle;
    *port = as_port(index);
    return MMSYSERR_NOERROR;
}

// Opening alone lets nothing in: started_input gives a handle only when the input is both open and
// started.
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

MMRESULT open_output(unsigned listed, MidiHandle* handle, void** port) {
    std::lock_guard<std::mutex> g(fake().lock);
    unsigned index = listed_outputs[listed];
    FakeOutput& out = fake().outputs[index];
    if (out.open) return MMSYSERR_ALLOCATED;
    // Only an output marked back recovers. One that is still lost opens without an error, but its
    // sends go on failing.
    if (out.back) out.lost = out.back = false;
    out.open = true;
    out.handle = handle;
    *port = as_port(index);
    return MMSYSERR_NOERROR;
}

// The bytes are copied into the record, so the caller's buffer may change afterwards. A send to a
// lost output fails and leaves no record.
MMRESULT send_short(void* port, uint32_t word, const uint8_t* bytes, int n) {
    std::lock_guard<std::mutex> g(fake().lock);
    if (fake().outputs[as_index(port)].lost) return MIDIERR_NODEVICE;
    fake().sends.push_back(FakeSend{as_index(port), false, word, std::vector<uint8_t>(bytes, bytes + n)});
    return MMSYSERR_NOERROR;
}

MMRESULT send_short_at(void* port, uint32_t word, const uint8_t* bytes, int n, int64_t at_ns) {
    std::lock_guard<std::mutex> g(fake().lock);
    if (fake().outputs[as_index(port)].lost) return MIDIERR_NODEVICE;
    FakeSend sent{as_index(port), false, word, std::vector<uint8_t>(bytes, bytes + n)};
    // The due time is only recorded; the message is captured at once, and nothing here waits for
    // that time.
    sent.at_ns = at_ns;
    fake().sends.push_back(sent);
    return MMSYSERR_NOERROR;
}

int64_t send_ahead_ns(void*) {
    std::lock_guard<std::mutex> g(fake().lock);
    return fake().send_ahead_ns;
}

// Records the buffer, then either completes it at once or queues it, as auto_done says. The handle
// is copied under the lock because the completion is reported after the lock is gone.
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
    // Runs on the sender's own thread, so the completion arrives before send_long has returned.
    if (done_now) midi_out_done(handle, header);
    return MMSYSERR_NOERROR;
}

// Long sends still outstanding are given up on, as a device that closes
// with its queue unsent does.
MMRESULT close_output(void* port) {
    std::deque<MIDIHDR*> left;
    MidiHandle* handle;
    bool slow;
    {
        std::lock_guard<std::mutex> g(fake().lock);
        // Decided under the lock, but the wait below runs without it, so other threads can still
        // send, deliver completions or read the records meanwhile.
        slow = fake().slow_closes && !fake().outputs[as_index(port)].outstanding.empty();
    }
    if (slow) {
        // Its bytes flow for five seconds, unless the end of the outputs
        // stops the wait first.
        for (int ms = 0; ms < 5000 && !midi_out_end_overdue(); ++ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> g(fake().lock);
        // Counts only closes whose wait found the end overdue; a wait that ran its full time
        // without that is not counted.
        if (midi_out_end_overdue()) ++fake().closes_cut;
    }
    {
        std::lock_guard<std::mutex> g(fake().lock);
        FakeOutput& out = fake().outputs[as_index(port)];
        // The queue is taken over in one step under the lock, so no fake_deliver_* call can settle
        // a header that this close is about to fail.
        left.swap(out.outstanding);
        handle = out.handle;
        out.open = false;
        out.handle = nullptr;
    }
    // Uses the handle copied before the output's own was cleared, and reports each buffer as
    // failed with 0 bytes sent.
    for (MIDIHDR* h : left) midi_out_failed(handle, h, 0);
    return MMSYSERR_NOERROR;
}

int port_lost(void* port) {
    std::lock_guard<std::mutex> g(fake().lock);
    unsigned i = as_index(port);
    return i < fake().outputs.size() && fake().outputs[i].lost ? 1 : 0;
}

// Counts every call, including those it makes fail, then applies the operation's rule. The times
// test comes first, so a rule that is used up no longer touches skip.
MMRESULT fault(MidiOp op) {
    std::lock_guard<std::mutex> g(fake().lock);
    ++fake().calls[int(op)];
    FailureRule& r = fake().rules[int(op)];
    if (r.times == 0) return MMSYSERR_NOERROR;
    if (r.skip > 0) {
        --r.skip;
        return MMSYSERR_NOERROR;
    }
    // A negative times is never counted down, so it never reaches 0 and the failure lasts until
    // the rule is replaced or cleared.
    if (r.times > 0) --r.times;
    return r.code;
}

// An open device whose fake was unplugged is away, as a JACK port whose peer
// quit: its handle stays good.
std::atomic<uint64_t> absent_outputs{0};  // bit per fake output (the first 64)

// Reads only the atomic mask, so it needs no lock. Outputs numbered 64 and up have no bit and are
// never reported absent.
int port_absent(void* port) {
    unsigned i = as_index(port);
    return i < 64 && (absent_outputs.load() >> i & 1) ? 1 : 0;
}

// The braces fill the leading members in their declared order, so that order matters; the optional
// hooks are set by name afterwards.
MidiBackend make_backend() {
    MidiBackend b = {
        "fake",      0,          refresh,     input_count, output_count, input_caps, output_caps,  open_input,
        start_input, stop_input, close_input, open_output, send_short,   send_long,  close_output, fault,
    };
    b.port_absent = port_absent;
    b.send_short_at = send_short_at;
    b.send_ahead_ns = send_ahead_ns;
    return b;
}

// The address of this one object stands for the fake in the override, in the server entry and in
// the notice that the graph changed.
const MidiBackend backend = make_backend();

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

// Starts from a blank state: new devices, no captured sends, no failure rules, call counts at
// zero. The inner block releases the lock before the layer is told to refresh, since refresh()
// takes the same lock.
void fake_midi_install(const std::vector<std::string>& inputs,
                       const std::vector<std::string>& outputs) {
    {
        Fake& f = fake();
        std::lock_guard<std::mutex> g(f.lock);
        f.inputs.clear();
        f.outputs.clear();
        // After the clear, resize makes entries with their default values: present, closed and not
        // the program's own.
        f.inputs.resize(inputs.size());
        for (size_t i = 0; i < inputs.size(); ++i) f.inputs[i].name = inputs[i];
        f.outputs.resize(outputs.size());
        for (size_t i = 0; i < outputs.size(); ++i) f.outputs[i].name = outputs[i];
        f.sends.clear();
        for (FailureRule& r : f.rules) r = FailureRule{};
        for (int& c : f.calls) c = 0;
        f.auto_done = true;
        f.send_ahead_ns = -1;
        f.slow_closes = false;
        f.closes_cut = 0;
        absent_outputs.store(0);
    }
    midi_backend_override(&backend);
    midi_devices_refresh();
}

void fake_midi_install(std::initializer_list<const char*> inputs,
                       std::initializer_list<const char*> outputs) {
    fake_midi_install(std::vector<std::string>(inputs.begin(), inputs.end()),
                      std::vector<std::string>(outputs.begin(), outputs.end()));
}

// Changes only the flag and, for outputs, the absent bit; the listed places stay as they are until
// the next refresh. An unknown device number throws std::out_of_range.
void fake_midi_plug(bool input, unsigned device, bool present) {
    std::lock_guard<std::mutex> g(fake().lock);
    if (input) {
        fake().inputs.at(device).present = present;
    } else {
        fake().outputs.at(device).present = present;
        if (device < 64) {
            if (present)
                absent_outputs.fetch_and(~(uint64_t(1) << device));
            else
                absent_outputs.fetch_or(uint64_t(1) << device);
        }
    }
}

// Appends, so existing numbers stay valid: with two inputs already there, the new one is number 2.
// Ports carry numbers rather than addresses, so they survive the vector moving its entries as it
// grows.
unsigned fake_midi_add(bool input, const std::string& name) {
    unsigned added;
    {
        std::lock_guard<std::mutex> g(fake().lock);
        if (input) {
            fake().inputs.emplace_back();
            fake().inputs.back().name = name;
            added = unsigned(fake().inputs.size() - 1);
        } else {
            fake().outputs.emplace_back();
            fake().outputs.back().name = name;
            added = unsigned(fake().outputs.size() - 1);
        }
    }
    // As a server tells of a new port.
    midi_backend_graph_changed(&backend);
    return added;
}

void fake_midi_own(bool input, unsigned device) {
    std::lock_guard<std::mutex> g(fake().lock);
    if (input && device < fake().inputs.size()) fake().inputs[device].own = true;
    if (!input && device < fake().outputs.size()) fake().outputs[device].own = true;
}

void fake_midi_remove() {
    midi_backend_override(nullptr);
    midi_devices_refresh();
    // What the real backends said in that refresh ("Zindo Synth left out: ...")
    // has no service to hear it: left queued, the next test's service would
    // report it as its own.
    char text[512];
    // The loop body is empty on purpose: each call takes a notice into text, where the next one
    // overwrites it, until none is left.
    while (midi_device_notice(text, sizeof text)) {
    }
}

// A device delivers one message at a time (the service's input queue has one
// writer); tests inject from several threads, so the injections take turns.
static std::mutex inject_lock;

// False means the input is unknown, closed or not started, and nothing was delivered. The turn is
// held during the layer's call, so code run from inside that call must not inject on the same
// thread. It may still read the sends, which are under another lock.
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
    // A stamp of 0 stands for the present moment, so a test cannot pass 0 as a real time.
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

// Returns a copy, so a test can walk through it while other threads go on sending.
std::vector<FakeSend> fake_sends() {
    std::lock_guard<std::mutex> g(fake().lock);
    return fake().sends;
}

// Indexes start again from 0. A reader that remembers how many sends it has seen, as EchoDevice
// does, must not be running across this call, or it passes over the new ones.
void fake_clear_sends() {
    std::lock_guard<std::mutex> g(fake().lock);
    fake().sends.clear();
}

// Matters only for an output with long sends outstanding, so a test also needs auto_done off.
void fake_set_slow_closes(bool on) {
    std::lock_guard<std::mutex> g(fake().lock);
    fake().slow_closes = on;
}

int fake_closes_cut() {
    std::lock_guard<std::mutex> g(fake().lock);
    return fake().closes_cut;
}

// Applies to later sends only: buffers already queued stay outstanding when it is turned on again.
void fake_set_auto_done(bool on) {
    std::lock_guard<std::mutex> g(fake().lock);
    fake().auto_done = on;
}

// Completes the oldest outstanding buffer of the output. False means there was none, or the output
// is unknown or closed.
bool fake_deliver_done(unsigned output) {
    MidiHandle* handle;
    MIDIHDR* header;
    {
        std::lock_guard<std::mutex> g(fake().lock);
        if (output >= fake().outputs.size()) return false;
        FakeOutput& out = fake().outputs[output];
        if (out.outstanding.empty() || out.handle == nullptr) return false;
        header = out.outstanding.front();
        // Removed before the lock is released, so that a close or a second delivery on another
        // thread cannot settle the same header twice.
        out.outstanding.pop_front();
        handle = out.handle;
    }
    midi_out_done(handle, header);
    return true;
}

// Works like fake_deliver_done, but the oldest buffer ends as failed after bytes_sent bytes.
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

// The output stays open and keeps its handle; its sends fail until fake_output_back is called and
// the output is opened again.
void fake_output_lost(unsigned output) {
    std::lock_guard<std::mutex> g(fake().lock);
    if (output < fake().outputs.size()) fake().outputs[output].lost = true;
}

void fake_output_back(unsigned output) {
    std::lock_guard<std::mutex> g(fake().lock);
    // Copied from lost, so calling this for an output that never went away changes nothing.
    if (output < fake().outputs.size()) fake().outputs[output].back = fake().outputs[output].lost;
}

int fake_outstanding_long_sends(unsigned output) {
    std::lock_guard<std::mutex> g(fake().lock);
    return output < fake().outputs.size() ? int(fake().outputs[output].outstanding.size()) : 0;
}

// Replaces any earlier rule for the operation and counts from now: skip 1 with times -1 lets one
// more call through and fails all later ones.
void fake_fail(MidiOp op, MMRESULT code, int skip, int times) {
    std::lock_guard<std::mutex> g(fake().lock);
    fake().rules[int(op)] = FailureRule{code, skip, times};
}

// Drops the rules but keeps the call counts, which only an install resets.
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

// Looks up the handle under the lock and asks the layer after releasing it. An unknown or closed
// input gives 0.
int fake_buffers_held(unsigned input) {
    MidiHandle* h;
    {
        std::lock_guard<std::mutex> g(fake().lock);
        if (input >= fake().inputs.size() || !fake().inputs[input].open) return 0;
        h = fake().inputs[input].handle;
    }
    return midi_in_buffers_held(h);
}

void fake_set_send_ahead_ns(int64_t ns) {
    std::lock_guard<std::mutex> g(fake().lock);
    fake().send_ahead_ns = ns;
}
