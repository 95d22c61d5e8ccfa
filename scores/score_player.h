// ScorePlayer: plays a Score message by message from one scheduler function
// task, through a list of transforms, recording everything it sends in its
// channel states so that it can silence the device when it stops, restore it
// when it starts again and re-voice sounding notes when a transform changes.
// A second function task calls the score's timed functions.
#pragma once

#include "core/parser.h"
#include "midi/message.h"
#include "base/shared_ref.h"
#include "platform/sync.h"
#include "scores/channel_state.h"
#include "scores/playback.h"
#include "scores/score.h"
#include "scheduler/scheduler.h"

class Zindo;

// A change applied to every event a player plays (on_event), together with
// what that change means for the player's recorded states (apply, and remove
// to undo it). A player holds at most one transform per name.
class ScoreTransform {
public:
    using EventFunction = void (*)(Message* m, ScoreTransform* self);

    ScoreTransform(const char* transform_name, EventFunction f) : name(transform_name), on_event(f) {}
    // Transforms are deleted through this base by their SharedRef.
    virtual ~ScoreTransform() = default;
    ScoreTransform(const ScoreTransform&) = delete;
    ScoreTransform& operator=(const ScoreTransform&) = delete;

    virtual void apply(ChannelStateSet* set) = 0;
    virtual void remove(ChannelStateSet* set) = 0;

    const char* name;
    EventFunction on_event;
};

class ScorePlayer : public Playback {
public:
    ScorePlayer(Zindo* env, SharedRef<Score> s, MessageHandler handler);
    ~ScorePlayer();
    ScorePlayer(const ScorePlayer&) = delete;
    ScorePlayer& operator=(const ScorePlayer&) = delete;

    void play();
    void stop();
    void set_rate(float new_rate);
    void add_transform(SharedRef<ScoreTransform> t);

    // Used under score_player_lock.
    void do_start(int now);
    int pause(int now);
    // The functions of the event task and of the function task.
    static int tick(void* player);
    static int func_callback(void* player);

    // The standard on_message: sends at once.
    static void send_message(const Message* m);

    SharedRef<Score> score;
    SharedRef<ChannelSet> used;
    SharedRef<ChannelStateSet> states;
    MessageHandler on_message;
    SharedRef<ScoreTransform>* transforms = nullptr;
    int transform_count = 0;
    TaskHandle function_task = nullptr;
    int function_index = -1;
    int in_function = 0;

    static Zindo* r;
    static CriticalSection score_player_lock;
    static SharedRef<ChannelStateSet> default_states;

private:
    void restore();
    void reset();
    void end_function_task();
};
