// The ALSA backend following the sequencer's graph, on the layer's notice
// thread (after the reader saw one of the system client's announcements):
// open devices that went are noted, and those that came back under the same
// client and port names are subscribed again.
#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "devices/alsa/alsa_private.h"
#include "devices/midi_backend.h"

namespace alsa_backend {

namespace {

// The address of the port of these "client:port" names now; false when there
// is none.
bool find_port(const std::string& key, snd_seq_addr_t* addr) {
    Alsa& a = alsa();
    snd_seq_client_info_t* ci;
    snd_seq_port_info_t* pi;
    snd_seq_client_info_alloca(&ci);
    snd_seq_port_info_alloca(&pi);
    snd_seq_client_info_set_client(ci, -1);
    while (snd_seq_query_next_client(a.seq, ci) >= 0) {
        int c = snd_seq_client_info_get_client(ci);
        std::string cname = snd_seq_client_info_get_name(ci);
        if (c == a.client || key.compare(0, cname.size() + 1, cname + ":") != 0) continue;
        snd_seq_port_info_set_client(pi, c);
        snd_seq_port_info_set_port(pi, -1);
        while (snd_seq_query_next_port(a.seq, pi) >= 0)
            if (cname + ":" + snd_seq_port_info_get_name(pi) == key) {
                *addr = snd_seq_addr_t{uint8_t(c), uint8_t(snd_seq_port_info_get_port(pi))};
                return true;
            }
    }
    return false;
}

}  // namespace

// The notice thread, after clients or ports came or went: an open device that
// went is noted (its node is away); one that came back under the same client
// and port names (a new client number, most likely) is subscribed again to
// the same port of ours.
int alsa_graph_changed() {
    Alsa& a = alsa();
    std::lock_guard<std::mutex> g(a.graph);
    if (a.seq == nullptr) return 0;
    auto follow = [&](const std::string& peer, int ours, snd_seq_addr_t& at, std::atomic<bool>& absent,
                      bool input) {
        if (peer.empty() || ours < 0) return;
        const char* what = input ? "input from" : "output to";
        snd_seq_addr_t now{};
        if (!find_port(peer, &now)) {
            if (!absent.exchange(true))
                midi_backend_notice(
                    "the ALSA port \"%s\" has gone away; Zindo's %s it is connected again when it "
                    "comes back",
                    peer.c_str(), what);
            return;
        }
        if (!absent.load() && now.client == at.client && now.port == at.port) return;
        int e = input ? snd_seq_connect_from(a.seq, ours, now.client, now.port)
                      : snd_seq_connect_to(a.seq, ours, now.client, now.port);
        if (e < 0 && e != -EBUSY) return;  // another notice follows
        at = now;
        if (absent.exchange(false))
            midi_backend_notice("the ALSA port \"%s\" is back; Zindo's %s it is connected again", peer.c_str(),
                                what);
    };
    for (int i = 1; i < max_ports; ++i) {
        InSlot& s = a.in[i];
        if (s.handle.load() != nullptr) follow(s.peer, s.port.load(), s.source, s.absent, true);
        OutSlot& o = a.out[i];
        if (o.open) follow(o.peer, o.port, o.dest, o.absent, false);
    }
    return 0;
}

int alsa_port_absent(void* port) {
    Alsa& a = alsa();
    for (InSlot& s : a.in)
        if (&s == port) return s.absent.load() ? 1 : 0;
    return static_cast<OutSlot*>(port)->absent.load() ? 1 : 0;
}

}  // namespace alsa_backend
