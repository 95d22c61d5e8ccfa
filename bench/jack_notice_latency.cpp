// The JACK server's own notice latency: one client registers a port and
// activates, another (a plain libjack client, with a port registration
// callback) hears of it. The time from the registration call to the callback,
// p50 and max over N rounds, is the floor under the time Zindo takes to play
// a device that comes back (bench/hotplug_return.sh prints both).
//   jack_notice_latency [ROUNDS, default 20]
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
std::atomic<int64_t> heard_ns{0};
std::atomic<int> registrations{0};

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void on_registration(jack_port_id_t, int registered, void*) {
    if (!registered) return;
    heard_ns.store(now_ns());
    registrations.fetch_add(1);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    jack_client_t* listener = jack_client_open("zb_notice_listener", JackNoStartServer, nullptr);
    if (listener == nullptr) {
        std::fprintf(stderr, "jack_notice_latency: no JACK server\n");
        return 1;
    }
    jack_set_port_registration_callback(listener, on_registration, nullptr);
    jack_activate(listener);
    std::vector<double> ms;
    for (int r = 0; r < rounds; ++r) {
        jack_client_t* c = jack_client_open("zb_notice_comer", JackNoStartServer, nullptr);
        if (c == nullptr) break;
        int before = registrations.load();
        int64_t t0 = now_ns();
        jack_port_register(c, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_activate(c);
        for (int i = 0; i < 2000 && registrations.load() == before; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        if (registrations.load() != before) ms.push_back(double(heard_ns.load() - t0) / 1e6);
        jack_client_close(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    jack_client_close(listener);
    if (ms.empty()) {
        std::printf("server notice latency: none heard\n");
        return 1;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("server notice latency: p50 %.3f ms max %.3f ms n %zu\n", ms[(ms.size() - 1) / 2], ms.back(),
                ms.size());
    return 0;
}
