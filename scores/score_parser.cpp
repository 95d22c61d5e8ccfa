// score_parser and the Transposer. The parser's state is module-level: the
// environment, its MIDI service and the keyboard of 128 players, one per key.
#include "scores/score_parser.h"

#include <cstring>

#include "core/zindo.h"
#include "scores/key_players.h"
#include "scores/midi_file.h"
#include "scores/score.h"

// Gives each key its own player of one shared score, moved by the key's distance from key 60. The
// factory stores the environment, then the constructor reads the score once and fills the
// keyboard. Each player runs its events through its Transposer, whose event function shifts the
// key while apply and remove shift the recorded key counts by the same amount, so counts and sent
// notes agree.
static void transpose_event(Message* m, ScoreTransform* self) {
    int kind = kind_of(m->status);
    if (kind != int(MessageKind::note_off) && kind != int(MessageKind::note_on)) return;
    // An 8-bit sum: keys pushed out of 0..127 are recorded as they are and
    // folded only for sending.
    m->data1 = uint8_t(m->data1 + static_cast<Transposer*>(self)->semitones);
}

Transposer::Transposer(int n) : ScoreTransform("Transposer", transpose_event), semitones(n >= -64 && n <= 64 ? n : 0) {}

void rotate_key_counts(ChannelStateSet* set, int shift) {
    uint8_t rotated[256];
    for (int i = 0; i < set->count; ++i) {
        for (SharedRef<ChannelState>& slot : set->entries[i].slots) {
            ChannelState* s = slot.get();
            if (s == nullptr) continue;
            // The cast wraps modulo 256 like the 8-bit sum in transpose_event, so a count follows
            // its key: with shift -3, key 2 moves to 255. The separate buffer keeps counts not yet
            // moved from being overwritten.
            for (int k = 0; k < 256; ++k) rotated[uint8_t(k + shift)] = s->key_count[k];
            std::memcpy(s->key_count, rotated, sizeof rotated);
        }
    }
}

void Transposer::apply(ChannelStateSet* set) { rotate_key_counts(set, semitones); }

void Transposer::remove(ChannelStateSet* set) { rotate_key_counts(set, -semitones); }

static Zindo* parser_env = nullptr;
static MIDIsvc* parser_midi = nullptr;
using Keyboard = KeyPlayers<ScorePlayer>;

score_parser::score_parser() {
    SharedRef<Score> score(new Score(parser_env));
    {
        MidiFile file("test_MIDI_file.mid", &parser_env->sink);
        score->read_from(file);
    }
    parser_midi->open_input(false);
    Keyboard::fill([&](int k) {
        ScorePlayer* p = new ScorePlayer(parser_env, score, ScorePlayer::send_message);
        p->add_transform(SharedRef<ScoreTransform>(new Transposer(k - 60)));
        return p;
    });
    note_on = Keyboard::note_on;
    note_off = Keyboard::note_off;
}

score_parser::~score_parser() { Keyboard::empty(); }

static Parser* make_score_parser(Zindo* r) {
    // The constructor reads both pointers, so they are set first.
    parser_env = r;
    parser_midi = &r->midi;
    return new score_parser;
}

static ParserEntry score_parser_entry(make_score_parser, "score_parser");
