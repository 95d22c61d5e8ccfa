// gliss_parser: every pitch bend becomes a note on of the key given by its
// coarse seven bits (velocity 120, channel index 0), followed by the release of
// the key played before, so one note sounds at a time; a bend that stays on the
// key already sounding sends nothing, so that it keeps sounding. Removing the
// parser releases the last one.
#include "parsers/gliss_parser.h"

#include <new>

#include "core/parser.h"
#include "core/zindo.h"

namespace gliss_module {

MIDIsvc* midi = nullptr;
uint8_t out = 0;
int last_key = -1;

void pitch_bend_handler(const Message* m) {
    Message note = *m;
    int b = note.data2 & 0x7F;   // a stray high bit from a device must not make a bad key
    if (b == last_key) return;  // a wheel's bends mostly share their coarse value
    note.set_short(int(MessageKind::note_on), 0, b, 120, out);
    midi->send(&note);
    if (last_key != -1) {
        note.set_short(int(MessageKind::note_on), 0, last_key, 0, out);
        midi->send(&note);
    }
    last_key = b;
}

}  // namespace gliss_module

using namespace gliss_module;

class gliss_parser : public Parser {
public:
    explicit gliss_parser(MIDIsvc* service) {
        uint8_t node = service->open_output();
        service->open_input(false);
        midi = service;
        out = node;
        pitch_bend = pitch_bend_handler;
    }
    ~gliss_parser() override {
        if (last_key != -1) {
            Message note;
            note.set_short(int(MessageKind::note_on), 0, last_key, 0, out);
            midi->send(&note);
        }
    }
};

static Parser* make_gliss_parser(Zindo* r) { return new (std::nothrow) gliss_parser(&r->midi); }

static ParserEntry gliss_entry(make_gliss_parser, "gliss_parser");
