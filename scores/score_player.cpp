// ScorePlayer: the timing both score players share (scores/playback.h), plus
// transforms, channel-state tracking and the score's timed functions. tick and
// func_callback run on the scheduler thread under the big lock and allocate
// nothing; the other operations take score_player_lock as well, always after
// the big lock (which the scheduler takes inside them and handlers already
// hold), so that the two locks are never taken in the other order.
#include "scores/score_player.h"

#include <cstring>
#include <new>
#include <utility>

#include "core/zindo.h"
#include "scores/note_pair_score.h"
#include "timing/clock.h"

Zindo* ScorePlayer::r = nullptr;
CriticalSection ScorePlayer::score_player_lock;
SharedRef<ChannelStateSet> ScorePlayer::default_states;

[[noreturn]] static void out_of_memory(Zindo* r) {
    report_error(&r->sink, "malloc failed");
    throw Zindo_Pelkwin::exception();
}

ScorePlayer::ScorePlayer(Zindo* env, SharedRef<Score> s, MessageHandler handler)
    : score(s), on_message(handler) {
    r = env;
    uint8_t nodes = r->midi.output_count();
    used = score->used_channels();
    if (used.is_null()) out_of_memory(r);
    states = SharedRef<ChannelStateSet>(new (std::nothrow) ChannelStateSet(*used, nodes));
    // Made once; made again only should a later environment have more output
    // nodes, so that a reset always covers every node a player tracks.
    if (default_states.is_null() || default_states->count < nodes) {
        default_states = SharedRef<ChannelStateSet>(new (std::nothrow) ChannelStateSet(nodes));
    }
    if (states.is_null() || default_states.is_null()) out_of_memory(r);
}

ScorePlayer::~ScorePlayer() {
    stop();
    // A score function may have stopped the player and left the function task
    // running by itself; it must not outlive the player.
    end_function_task();
    delete[] transforms;
    states.release();
    used.release();
    score.release();
}

void ScorePlayer::send_message(const Message* m) { r->midi.send(m); }

// Puts the recorded state onto a device in the default state.
void ScorePlayer::restore() { states->transition_from(*default_states, on_message); }

// Turns off what the player left sounding and sets back what it changed.
void ScorePlayer::reset() { default_states->transition_from(*states, on_message); }

void ScorePlayer::end_function_task() {
    if (in_function || function_index == -1) return;
    if (r->s.cancel(function_task) == 0) {
        function_task = nullptr;
        function_index = -1;
    }
}

void ScorePlayer::play() {
    CriticalSection::Guard big(r->big_lock);
    CriticalSection::Guard hold(score_player_lock);
    if (playing || score->event_count() < 1) return;
    if (!muted) restore();
    playing = 1;
    do_start(clock_now());
}

void ScorePlayer::stop() {
    CriticalSection::Guard big(r->big_lock);
    CriticalSection::Guard hold(score_player_lock);
    if (playing && pause(clock_now()) == 0) {
        if (!muted) reset();
        playing = 0;
    }
}

void ScorePlayer::set_rate(float new_rate) {
    CriticalSection::Guard big(r->big_lock);
    CriticalSection::Guard hold(score_player_lock);
    int now = clock_now();
    if (playing && pause(now) != 0) return;
    rate = new_rate;
    if (playing) do_start(now);
}

int ScorePlayer::pause(int now) {
    if (Playback::pause(r, now) != 0) return 1;
    end_function_task();
    return 0;
}

void ScorePlayer::do_start(int now) {
    const EventList& events = *score->events;
    long double gap = index > 0 ? static_cast<long double>(events.items[index].time) - events.items[index - 1].time
                                : 0;
    if (!schedule(r, now, gap, tick, this, "ScorePlayer")) {
        if (!muted) reset();
        return;
    }
    if (in_function) return;
    if (function_index != -1) {
        report_warning(&r->sink, "something is wrong in ScorePlayer::do_start");
        return;
    }
    const ScoreList<int>* times = score->function_times.get();
    if (times == nullptr || score->function_count() == 0) return;
    int position = clamp_to_int(static_cast<long double>(elapsed == -1 ? 0 : elapsed) +
                                (index > 0 ? events.items[index - 1].time : 0));
    int next = 0;
    while (next < score->function_count() && times->items[next] < position) ++next;
    if (next == score->function_count()) return;
    function_index = next;
    Task f;
    f.kind = functask;
    f.time = time_add(now, clamp_to_int(static_cast<long double>(times->items[next]) - position));
    f.func = func_callback;
    f.arg = this;
    if (r->s.insert(f, &function_task) != 0) {
        // No function task exists, so the next start may schedule one.
        function_index = -1;
        report_warning(&r->sink, "r->s.insert failed for functask in ScorePlayer::do_start");
    }
}

int ScorePlayer::tick(void* player) {
    ScorePlayer* p = static_cast<ScorePlayer*>(player);
    const EventList& events = *p->score->events;
    Message m = events.items[p->index];
    for (int i = 0; i < p->transform_count; ++i) {
        ScoreTransform* t = p->transforms[i].get();
        t->on_event(&m, t);
    }
    p->states->track(m);
    m.data1 = fold_key(m.data1);
    if (!p->muted) p->on_message(&m);

    int previous = m.time;
    bool waited = false;
    if (p->step(events.count, &waited)) {
        if (!p->muted) p->reset();
        if (!p->loop || !waited) {
            p->playing = 0;
            // The pass is over, and with it the functions of this pass.
            p->end_function_task();
            if (p->loop) {
                report_warning(&r->sink,
                               "ScorePlayer stops instead of looping: a pass through its score lasts "
                               "0 demimilliseconds");
            }
            return -1;
        }
        previous = events.items[0].time;
    }
    // A transform may move an event's time past the next one's.
    return p->delay_to(previous, events.items[p->index].time);
}

int ScorePlayer::func_callback(void* player) {
    ScorePlayer* p = static_cast<ScorePlayer*>(player);
    int i = p->function_index;
    int n = p->score->function_count();
    if (i < 0 || i >= n) {
        report_warning(&r->sink, "Something is wrong in ScorePlayer::func_callback()");
        return -1;
    }
    const Score& s = *p->score;
    p->in_function = 1;
    s.functions->items[i](s.function_args->items[i], p);
    p->in_function = 0;
    if (i + 1 < n) {
        p->function_index = i + 1;
        return clamp_to_int(static_cast<long double>(s.function_times->items[i + 1]) - s.function_times->items[i]);
    }
    p->function_index = -1;
    return -1;
}

void ScorePlayer::add_transform(SharedRef<ScoreTransform> t) {
    CriticalSection::Guard big(r->big_lock);
    CriticalSection::Guard hold(score_player_lock);
    if (t.is_null()) return;
    SharedRef<ChannelStateSet> fresh(new (std::nothrow) ChannelStateSet(*used, r->midi.output_count()));
    int now = clock_now();
    if (fresh.is_null()) {
        report_warning(&r->sink, "Not enough memory to add the transform \"%s\"", t->name);
        return;
    }
    if (playing && pause(now) != 0) return;
    fresh->copy_states_from(*states);

    int found = -1;
    for (int i = 0; i < transform_count; ++i) {
        if (std::strcmp(transforms[i]->name, t->name) == 0) {
            found = i;
            break;
        }
    }
    if (found < 0) {
        SharedRef<ScoreTransform>* grown = new (std::nothrow) SharedRef<ScoreTransform>[size_t(transform_count) + 1];
        if (grown == nullptr) {
            report_warning(&r->sink, "Not enough memory to add the transform \"%s\"", t->name);
            if (playing) do_start(now);
            return;
        }
        for (int i = 0; i < transform_count; ++i) grown[i] = std::move(transforms[i]);
        delete[] transforms;
        transforms = grown;
        found = transform_count++;
    } else {
        transforms[found]->remove(fresh.get());
    }
    transforms[found] = t;
    t->apply(fresh.get());
    if (playing && !muted) fresh->transition_from(*states, on_message);
    states = fresh;
    if (playing) do_start(now);
}
