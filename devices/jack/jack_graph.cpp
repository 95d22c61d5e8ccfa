// The JACK backend following the server's graph: libjack's notifications
// (recorded only, on libjack's threads), and on the layer's notice thread the
// reconnection of open devices whose peers came back and the rejoining of a
// server that went away and came back.
#include <jack/jack.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "devices/jack/jack_private.h"
#include "devices/jack_words.h"
#include "devices/midi_backend.h"

namespace jack_backend {

// Called by libjack on one of its threads, as a signal handler would be: it
// only records.
void on_shutdown(void*) {
    jack().gone.store(true);
    midi_backend_lost(&backend_table());
    midi_backend_graph_changed(&backend_table());  // the notice thread waits for its return
}

// Ports or clients came or went: the notice thread looks (graph_changed).
// libjack's notification thread: records only.
void on_port_registration(jack_port_id_t, int, void*) { midi_backend_graph_changed(&backend_table()); }
void on_client_registration(const char*, int, void*) { midi_backend_graph_changed(&backend_table()); }
// A client's activation reorders the graph: a peer that registered its port
// before it was active can be connected now.
int on_graph_order(void*) {
    midi_backend_graph_changed(&backend_table());
    return 0;
}
int on_xrun(void*) {
    xrun_noticed.store(true, std::memory_order_relaxed);
    return 0;
}

namespace {

// The server's socket, which it makes as it starts.
bool server_socket_there() {
    char path[300];
    std::snprintf(path, sizeof path, "/dev/shm/jack_%s_%u_0", server_name(), unsigned(getuid()));
    return access(path, F_OK) == 0;
}

// The notice thread, while the server that took the client is away: watches
// the servers' directory (inotify, no polling), and once the server's socket
// is there again closes the dead client and opens a new one with the same
// ports, Zindo's own and those of the open devices, connected again to the
// peers that are back. The handles stay good: their slots now belong to the
// new client. False while the server is not (yet) there.
bool rejoin() {
    Jack& j = jack();
    bool changed = false;
    if (j.watch < 0) {
        j.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (j.watch >= 0) inotify_add_watch(j.watch, "/dev/shm", IN_CREATE | IN_MOVED_TO);
        changed = true;
    }
    char events[4096];
    while (j.watch >= 0 && read(j.watch, events, sizeof events) > 0) changed = true;
    // A socket that a killed server left behind answers nothing: two seconds
    // of tries after each change of the directory, then the next change.
    if (changed) j.retries = 40;
    if (!server_socket_there() || j.retries <= 0) return true;
    // A refresh while the server was away freed every slot (no device was
    // open): the next refresh connects afresh.
    if (j.own_in < 0 || j.own_out < 0) return true;
    --j.retries;
    // The dead client went first (the LibjackOpening this runs in closed it:
    // libjack wants it closed before another one opens), its ports
    // unpublished and what was queued for the dead server handed back,
    // each long send failed with the bytes of it that went.
    jack_status_t status;
    std::string name = j.name.empty() ? wanted_name() : j.name;
    jack_client_t* c = jack_client_open(name.c_str(), JackOptions(JackNoStartServer | JackUseExactName), &status);
    if (c == nullptr) return false;
    uint32_t generation = j.generation.load() + 1;
    std::vector<std::pair<jack_port_t*, std::atomic<jack_port_t*>*>> publish;
    std::vector<std::pair<std::string, std::string>> connections;  // from, to
    bool ok = true;
    for (int k = 0; k < max_ports && ok; ++k) {
        InSlot& s = j.in[k];
        if (!(s.own || s.handle.load() != nullptr)) continue;
        jack_port_t* p = jack_port_register(c, s.short_name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        ok = p != nullptr;
        if (!ok) break;
        s.generation = generation;
        publish.push_back({p, &s.port});
        if (!s.own) {
            connections.push_back({s.peer, jack_port_name(p)});
            s.absent.store(true);
        }
    }
    for (int k = 0; k < max_ports && ok; ++k) {
        OutSlot& s = j.out[k];
        if (!(s.own || s.open.load())) continue;
        jack_port_t* p = jack_port_register(c, s.short_name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        ok = p != nullptr;
        if (!ok) break;
        {
            std::lock_guard<std::mutex> producer(s.producer);
            s.client = c;
        }
        s.generation.store(generation);
        publish.push_back({p, &s.port});
        if (!s.own) {
            connections.push_back({jack_port_name(p), s.peer});
            s.absent.store(true);
        }
    }
    if (!ok) {
        jack_client_close(c);
        return false;
    }
    for (auto& [port, slot] : publish) slot->store(port, std::memory_order_release);
    set_callbacks(c);
    j.generation.store(generation);
    j.client.store(c);
    j.gone.store(false);
    if (jack_activate(c) != 0) {
        j.gone.store(true);
        return false;
    }
    for (auto& [from, to] : connections)
        if (jack_connect(c, from.c_str(), to.c_str()) == 0) {
            for (InSlot& s : j.in)
                if (!s.own && s.handle.load() != nullptr && s.peer == from) s.absent.store(false);
            for (OutSlot& s : j.out)
                if (!s.own && s.open.load() && s.peer == to) s.absent.store(false);
        }
    j.retries = 40;
    midi_backend_notice(
        "the JACK server is back: Zindo's ports are there again, connected to the devices it had open "
        "as they come back");
    midi_backend_graph_changed(&backend_table());  // the peers not back yet are followed
    return true;
}

}  // namespace

// The notice thread, after ports or clients came or went: an open device's
// peer that went is noted (its node is away), one that came back under the
// same full name is connected again to the same port of ours. A peer that
// registers its port before it activates cannot be connected yet: asked again
// for a while (the graph-order notice of its activation also comes).
int jack_graph_changed() {
    Jack& j = jack();
    if (j.gone.load()) {
        LibjackOpening opening;  // closes the client the server shut down, at once
        std::lock_guard<std::mutex> g(j.graph);
        if (j.gone.load()) return rejoin() ? 0 : 1;
    }
    std::lock_guard<std::mutex> g(j.graph);
    jack_client_t* c = j.client.load();
    if (c == nullptr) return 0;
    bool waiting = false;
    auto follow = [&](const std::string& peer, jack_port_t* ours, std::atomic<bool>& absent, bool input) {
        if (peer.empty() || ours == nullptr) return;
        const char* what = input ? "input from" : "output to";
        if (jack_port_by_name(c, peer.c_str()) == nullptr) {
            if (!absent.exchange(true))
                midi_backend_notice(
                    "the JACK port \"%s\" has gone away; Zindo's %s it is connected again when it "
                    "comes back",
                    peer.c_str(), what);
            return;
        }
        if (!absent.load()) return;  // there all along: a connection the user took away stays away
        const char* mine = jack_port_name(ours);
        int e = input ? jack_connect(c, peer.c_str(), mine) : jack_connect(c, mine, peer.c_str());
        if (e == 0 || e == EEXIST) {
            absent.store(false);
            midi_backend_notice("the JACK port \"%s\" is back; Zindo's %s it is connected again", peer.c_str(),
                                what);
        } else {
            waiting = true;
        }
    };
    int in_used = j.in_used.load();
    for (int k = 0; k < in_used; ++k) {
        InSlot& s = j.in[k];
        if (s.handle.load() != nullptr && !s.own) follow(s.peer, s.port.load(), s.absent, true);
    }
    int out_used = j.out_used.load();
    for (int k = 0; k < out_used; ++k) {
        OutSlot& s = j.out[k];
        if (s.open.load() && !s.own) follow(s.peer, s.port.load(), s.absent, false);
    }
    if (!waiting) {
        j.retries = 40;  // two seconds of retries for the next one
        return 0;
    }
    return --j.retries > 0 ? 1 : 0;
}

int jack_port_absent(void* port) {
    Jack& j = jack();
    for (InSlot& s : j.in)
        if (&s == port) return s.absent.load() ? 1 : 0;
    return static_cast<OutSlot*>(port)->absent.load() ? 1 : 0;
}

}  // namespace jack_backend
