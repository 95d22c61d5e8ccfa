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
    return for_each_port([&](int c, const char* cname, const snd_seq_port_info_t* pi) {
        if (key != std::string(cname) + ":" + snd_seq_port_info_get_name(pi)) return false;
        *addr = snd_seq_addr_t{uint8_t(c), uint8_t(snd_seq_port_info_get_port(pi))};
        return true;
    });
}

}  // namespace

bool peer_paced(const snd_seq_addr_t& peer) {
    if (pacing_all_outputs()) return true;
    Alsa& a = alsa();
    snd_seq_client_info_t* ci;
    snd_seq_port_info_t* pi;
    snd_seq_client_info_alloca(&ci);
    snd_seq_port_info_alloca(&pi);
    // A port that cannot be asked about is most likely gone; the next
    // subscription decides again.
    if (snd_seq_get_any_client_info(a.seq, peer.client, ci) < 0 ||
        snd_seq_get_any_port_info(a.seq, peer.client, peer.port, pi) < 0)
        return false;
    return cable_paced(int(snd_seq_client_info_get_type(ci)), snd_seq_port_info_get_type(pi));
}

// The notice thread, after clients or ports came or went: an open device that
// went is noted (its node is away); one that came back under the same client
// and port names (a new client number, most likely) is subscribed again to
// the same port of ours. An output also counts its peer's departures (it
// went, or it is found at a new address: gone and back between two looks),
// and one the reader counted is subscribed again even at the same address
// (the sequencer gives a new client the lowest free number, often the one of
// the client that went), so that a long send going out when the peer went
// fails rather than deliver a tail.
int alsa_graph_changed() {
    Alsa& a = alsa();
    std::lock_guard<std::mutex> g(a.graph);
    if (a.seq == nullptr) return 0;
    auto follow = [&](const std::string& peer, int ours, snd_seq_addr_t& at, std::atomic<bool>& absent,
                      OutSlot* output) {
        if (peer.empty() || ours < 0) return;
        const char* what = output == nullptr ? "input from" : "output to";
        uint32_t seen = output != nullptr ? output->departures.load(std::memory_order_acquire) : 0;
        bool went = output != nullptr && seen != output->followed;
        snd_seq_addr_t now{};
        if (!find_port(peer, &now)) {
            if (output != nullptr) {
                output->peer_addr.store(no_peer, std::memory_order_release);
                if (!went && !absent.load()) seen = output->departures.fetch_add(1, std::memory_order_acq_rel) + 1;
                output->followed = seen;
            }
            if (!absent.exchange(true))
                midi_backend_notice(
                    "the ALSA port \"%s\" has gone away; Zindo's %s it is connected again when it comes back",
                    peer.c_str(), what);
            return;
        }
        bool moved = now.client != at.client || now.port != at.port;
        if (!absent.load() && !moved && !went) return;
        int e = output == nullptr ? snd_seq_connect_from(a.seq, ours, now.client, now.port)
                                  : snd_seq_connect_to(a.seq, ours, now.client, now.port);
        if (e < 0 && e != -EBUSY) return;  // another notice follows
        at = now;
        if (output != nullptr) {
            if (!absent.load() && moved && !went)
                seen = output->departures.fetch_add(1, std::memory_order_acq_rel) + 1;
            output->followed = seen;
            output->paced.store(peer_paced(now), std::memory_order_release);
            output->peer_addr.store(packed(now), std::memory_order_release);
        }
        if (absent.exchange(false))
            midi_backend_notice("the ALSA port \"%s\" is back; Zindo's %s it is connected again", peer.c_str(),
                                what);
    };
    for (int i = 1; i < max_ports; ++i) {
        InSlot& s = a.in[i];
        if (s.handle.load() != nullptr) follow(s.peer, s.port.load(), s.source, s.absent, nullptr);
        OutSlot& o = a.out[i];
        if (o.open) follow(o.peer, o.port, o.dest, o.absent, &o);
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
