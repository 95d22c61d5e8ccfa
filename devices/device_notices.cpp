// The device layer's notice thread and its words for the user: the thread
// that says a server went away, delivers the input errors real-time threads
// only kept, and calls a backend's graph_changed after its graph notices
// (then wakes whoever waits on midi_devices_changed);
// the Warnings and Infos the backends leave; the loss counters; the texts of
// the error codes.
#include "devices/midi_device.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "devices/device_layer.h"
#include "devices/midi_backend.h"
#include "platform/losses.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/timer.h"
#include "platform/visible.h"
#include "platform/wake_fd.h"

using namespace device_layer;

namespace {

std::atomic<uint64_t> input_overruns{0};
std::atomic<uint64_t> output_full{0};

// Host error texts by code: host_code_base + index.
constexpr MMRESULT host_code_base = 0x100;
constexpr int host_text_count = 64;
std::atomic<const char*> host_texts[host_text_count];

struct Notices {
    std::atomic<MidiNoticeHook> hook{nullptr};
    std::atomic<int> fd{-1};  // eventfd that wakes the thread
    std::atomic<uint32_t> lost{0};  // bit per server registration
    std::atomic<uint32_t> graph{0};  // bit per registered backend: its graph changed
    std::atomic<bool> stopping{false};
    uint32_t graph_retry = 0;  // the thread's own: backends to ask again
    Thread thread;
    std::mutex control;  // set_notice_hook callers take turns
    WakeFd changed;  // midi_devices_changed()
};

Notices& notices() {
    static Notices* n = new Notices;  // never destroyed: JACK's thread may signal at exit
    return *n;
}

// "input nodes "a" (node 0), "b" (node 3)": the devices of b in one list.
template <typename Caps>
std::string devices_of(const MidiBackend* b, const std::vector<DeviceRef>& list,
                       MMRESULT (*MidiBackend::*query)(unsigned, Caps*)) {
    std::string text;
    for (size_t d = 0; d < list.size(); ++d) {
        if (list[d].backend != b || !list[d].present) continue;
        Caps caps{};
        std::snprintf(caps.product_name, sizeof caps.product_name, "%s", list[d].name.c_str());
        make_visible(caps.product_name);
        char one[64];
        std::snprintf(one, sizeof one, "%s\"%s\" (node %zu)", text.empty() ? "" : ", ", caps.product_name, d);
        text += one;
    }
    return text;
}

void say_lost(const MidiBackendServer* s) {
    std::string text = std::string("the ") + s->server + " has gone away";
    {
        std::lock_guard<std::mutex> g(lists_lock);
        std::string in = devices_of(s->backend, inputs, &MidiBackend::input_caps);
        std::string out = devices_of(s->backend, outputs, &MidiBackend::output_caps);
        if (!in.empty() || !out.empty()) text += ", taking ";
        if (!in.empty()) text += "input nodes " + in;
        if (!in.empty() && !out.empty()) text += " and ";
        if (!out.empty()) text += "output nodes " + out;
    }
    if (text.size() > 900) text = text.substr(0, 900) + "...";
    say(text.c_str());
}

// Set on the notice thread: the backends' words from there go out at once.
thread_local bool on_notice_thread = false;

void notice_thread(void*) {
    on_notice_thread = true;
    Notices& n = notices();
    for (;;) {
        // The eventfd is non-blocking, so that a writer on a real-time thread
        // never waits; this thread waits for it in poll.
        // Beside it, the descriptors backends watch (JACK's, for the return
        // of a server that went away): readable, the backend is asked.
        uint64_t count;
        int fd = n.fd.load();
        pollfd p[1 + max_backends];
        int who[1 + max_backends];
        nfds_t np = 0;
        p[np++] = pollfd{fd, POLLIN, 0};
        for (int i = 0; i < registered_count; ++i)
            if (registered[i]->watch_fd != nullptr)
                if (int w = registered[i]->watch_fd(); w >= 0) {
                    who[np] = i;
                    p[np++] = pollfd{w, POLLIN, 0};
                }
        // A backend that could not finish reconnecting (a client that has
        // registered its ports but is not active yet) is asked again soon.
        if (fd < 0 || (poll(p, np, n.graph_retry ? 50 : -1) < 0 && errno != EINTR)) sleep_ms(50);
        for (nfds_t k = 1; k < np; ++k)
            if (p[k].revents != 0) n.graph.fetch_or(1u << who[k]);
        if (fd >= 0 && read(fd, &count, sizeof count) < 0) {
            // EAGAIN: woken for nothing; the checks below are cheap.
        }
        if (n.stopping.load()) return;
        if (errors_deferred.exchange(false)) deliver_deferred_errors();
        uint32_t lost = n.lost.exchange(0);
        for (int i = 0; i < server_count; ++i)
            if (lost & (1u << i)) say_lost(servers[i]);
        uint32_t graph = n.graph.exchange(0) | n.graph_retry;
        n.graph_retry = 0;
        for (int i = 0; i < registered_count; ++i)
            if ((graph & (1u << i)) && registered[i]->graph_changed != nullptr &&
                registered[i]->graph_changed() != 0)
                n.graph_retry |= 1u << i;
        const MidiBackend* o = override_backend;
        if ((graph & override_bit) && o != nullptr && o->graph_changed != nullptr && o->graph_changed() != 0)
            n.graph_retry |= override_bit;
        // After the backends had their look: what they connected again is
        // connected by the time the main thread lists the devices.
        if (graph != 0) n.changed.signal();
    }
}

// Words a backend left from its main-thread operations or collect, until the
// service asks for them (midi_device_notice). Main thread.
std::deque<std::string> queued_notices;

}  // namespace

namespace device_layer {

void say(const char* text) {
    if (MidiNoticeHook h = notices().hook.load()) h(text);
}

void wake_notices() {
    int fd = notices().fd.load();
    uint64_t one = 1;
    if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
        // The counter is full: the thread is awake anyway.
    }
}

}  // namespace device_layer

void midi_backend_notice(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    make_visible(text);
    // During a refresh, and on the notice thread (a device that went or came
    // back while a parser runs), the words go out at once; otherwise they
    // wait for the service's next look. The notice thread never reads the
    // main thread's flag.
    if ((on_notice_thread || refreshing) && notices().hook.load() != nullptr)
        say(text);
    else
        queued_notices.emplace_back(text);
}

void midi_backend_info(const char* format, ...) {
    char text[512];
    text[0] = midi_info_mark;
    va_list args;
    va_start(args, format);
    std::vsnprintf(text + 1, sizeof text - 1, format, args);
    va_end(args);
    queued_notices.emplace_back(text);
}

bool midi_device_notice(char* text, unsigned size) {
    if (text == nullptr || size == 0) return false;
    if (queued_notices.empty())
        for (int i = 0; i < registered_count; ++i)
            if (registered[i]->collect != nullptr) registered[i]->collect();
    if (queued_notices.empty()) return false;
    std::snprintf(text, size, "%s", queued_notices.front().c_str());
    queued_notices.pop_front();
    return true;
}

void midi_backend_graph_changed(const MidiBackend* backend) {
    for (int i = 0; i < registered_count; ++i)
        if (registered[i] == backend) notices().graph.fetch_or(1u << i);
    if (backend == override_backend) notices().graph.fetch_or(override_bit);
    wake_notices();
}

void midi_device_set_notice_hook(MidiNoticeHook hook) {
    Notices& n = notices();
    std::lock_guard<std::mutex> g(n.control);
    if (hook == nullptr) {
        n.hook.store(nullptr);
        if (n.thread.running()) {
            n.stopping.store(true);
            wake_notices();
            n.thread.join(wait_infinite);
        }
        // The eventfd stays open for the next hook: a backend's thread (JACK's
        // notification thread, as the client's ports go at exit) may still
        // write to it, and must never meet a descriptor closed or reused.
        return;
    }
    n.hook.store(hook);
    if (n.thread.running()) return;
    if (n.fd.load() < 0) n.fd.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    n.stopping.store(false);
    n.thread.start(notice_thread, nullptr, ThreadPriority::normal);
    // Losses recorded while nobody listened are told now.
    if (n.lost.load() != 0) wake_notices();
}

WakeFd& midi_devices_changed() { return notices().changed; }

void midi_backend_lost(const MidiBackend* backend) {
    for (int i = 0; i < server_count; ++i)
        if (servers[i]->backend == backend) notices().lost.fetch_or(1u << i);
    wake_notices();
}

void midi_count_input_overrun() {
    input_overruns.fetch_add(1, std::memory_order_relaxed);
    count_loss(LossKind::device_input);
}
void midi_count_output_full() {
    output_full.fetch_add(1, std::memory_order_relaxed);
    count_loss(LossKind::device_output);
}

void midi_device_losses(uint64_t* in, uint64_t* out) {
    if (in != nullptr) *in = input_overruns.load(std::memory_order_relaxed);
    if (out != nullptr) *out = output_full.load(std::memory_order_relaxed);
}

MMRESULT midi_host_error(const char* text) {
    if (text == nullptr) return MMSYSERR_ERROR;
    for (int i = 0; i < host_text_count; ++i) {
        const char* seen = host_texts[i].load(std::memory_order_acquire);
        if (seen == nullptr && host_texts[i].compare_exchange_strong(seen, text, std::memory_order_acq_rel))
            return host_code_base + MMRESULT(i);
        if (seen == text || (seen != nullptr && std::strcmp(seen, text) == 0)) return host_code_base + MMRESULT(i);
    }
    return MMSYSERR_ERROR;
}

// The words of a code, for both directions: the layer's own codes, and the
// texts of the backends' libraries that midi_host_error() gave codes to.
static MMRESULT error_text(MMRESULT code, char* text, unsigned size) {
    if (text == nullptr || size == 0) return MMSYSERR_INVALPARAM;
    const char* words = nullptr;
    switch (code) {
    case MMSYSERR_NOERROR: words = "The command completed successfully."; break;
    case MMSYSERR_ERROR: words = "Unspecified error."; break;
    case MMSYSERR_BADDEVICEID: words = "The device identifier is out of range."; break;
    case MMSYSERR_ALLOCATED: words = "The device is already in use."; break;
    case MMSYSERR_INVALHANDLE: words = "The device handle is invalid."; break;
    case MMSYSERR_NOMEM: words = "Unable to allocate or lock memory."; break;
    case MMSYSERR_INVALPARAM: words = "An invalid parameter was passed."; break;
    case MIDIERR_UNPREPARED: words = "The header is not prepared."; break;
    case MIDIERR_STILLPLAYING: words = "The device is still using the buffer."; break;
    case MIDIERR_NODEVICE: words = "The device has gone away."; break;
    default:
        if (code >= host_code_base && code < host_code_base + host_text_count)
            words = host_texts[code - host_code_base].load(std::memory_order_acquire);
        break;
    }
    if (words == nullptr) {
        std::snprintf(text, size, "Unknown error %u.", code);
        return MMSYSERR_BADERRNUM;
    }
    std::snprintf(text, size, "%s", words);
    return MMSYSERR_NOERROR;
}

MMRESULT midiOutGetErrorTextA(MMRESULT code, char* text, unsigned size) { return error_text(code, text, size); }
MMRESULT midiInGetErrorTextA(MMRESULT code, char* text, unsigned size) { return error_text(code, text, size); }
