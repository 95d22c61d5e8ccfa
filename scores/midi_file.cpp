// The Standard MIDI File reader. The file is read into memory with one read
// and parsed from there; a track is parsed twice, once to count its events
// and once to fill a list allocated with that exact count, except a long one,
// parsed once into room for the most events its bytes can hold, the room
// beyond them given back. The reader trusts
// nothing the file declares: no length, count or quantity makes it read past
// the bytes of a chunk or of the file, and damage ends the track with a
// Warning, keeping the events read before it.
#include "scores/midi_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/big_block.h"

uint8_t file_running_status = 0;

void RepeatedWarning::finish() {
    if (count_ > limit) report_warning(sink_, "%d more %s", count_ - limit, more_);
    count_ = 0;
}

// A list the reader fills once from start to end takes a block of its own
// (platform/big_block.h), whose pages come in fewer faults; other lists come
// from operator new, as everything else the scores hold.
EventList::EventList(int n, Unmade)
    : items(static_cast<Message*>(big_block_allocate(sizeof(Message) * (n > 1 ? size_t(n) : 1)))),
      count(items != nullptr && n > 0 ? n : 0), made_(items != nullptr ? (n > 1 ? n : 1) : 0),
      bytes_(sizeof(Message) * (n > 1 ? size_t(n) : 1)), big_(true) {}

EventList::EventList(int n)
    : items(static_cast<Message*>(::operator new(sizeof(Message) * (n > 1 ? size_t(n) : 1), std::nothrow))),
      count(items != nullptr && n > 0 ? n : 0), made_(items != nullptr ? (n > 1 ? n : 1) : 0),
      bytes_(sizeof(Message) * (n > 1 ? size_t(n) : 1)), big_(false) {
    for (int i = 0; i < made_; ++i) new (&items[i]) Message;
}

void EventList::keep_made(int n) {
    if (items == nullptr) return;
    if (n == 0) new (&items[0]) Message;  // the one a list always holds
    count = n;
    made_ = n > 1 ? n : 1;
    if (big_) bytes_ = big_block_shrink(items, bytes_, sizeof(Message) * size_t(made_));
}

EventList::~EventList() {
    for (int i = 0; i < made_; ++i) items[i].~Message();
    if (big_)
        big_block_free(items, bytes_);
    else
        ::operator delete(items);
}

TrackTable::TrackTable(int n) : items(new (std::nothrow) Track[n > 1 ? size_t(n) : 1]),
                                count(items != nullptr && n > 0 ? n : 0) {}

TrackTable::~TrackTable() { delete[] items; }

EventList* MidiFile::events(int i) const {
    TrackTable* table = tracks.get();
    if (table == nullptr || i < 0 || i >= table->count) return nullptr;
    return table->items[i].events.get();
}

namespace {

struct Cursor {
    const uint8_t* p;
    const uint8_t* end;
    int64_t left() const { return end - p; }
};

uint32_t big_endian(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// The Warnings a track can draw, summed up over the tracks of one file.
struct TrackWarnings {
    explicit TrackWarnings(text_win** sink)
        : too_long(sink, "MIDI file tracks contain a variable-length quantity longer than 4 bytes"),
          truncated(sink, "MIDI file tracks are truncated: an event runs past the end of its chunk"),
          escape(sink, "escapes in MIDI file tracks (not implemented yet)"),
          illegal(sink, "illegal system messages in MIDI file tracks"),
          too_late(sink, "MIDI file tracks last longer than the largest tick count") {}
    RepeatedWarning too_long, truncated, escape, illegal, too_late;
    // The payload of every end-of-track event of the file (they carry no
    // data): one shared block instead of one per track, which a file of
    // thousands of tracks would otherwise scatter over the heap for each
    // score build to fetch.
    SharedRef<ExtendedData> end_of_track;
};

enum ReadResult { read_system = 0, read_complete = 1, read_past_end = 2, read_too_long = 3 };

// The data bytes of a channel status, by its high nibble (0x8 to 0xE). A
// running status of 0 (none yet) reads as 0x80 does: data bytes before any
// status make events of status 0, which the scores pass over.
constexpr uint8_t channel_data_bytes[16] = {2, 2, 2, 2, 1, 1, 2, 2, 2, 2, 2, 2, 1, 1, 2, 2};

// A variable-length quantity of at most four bytes (28 bits), as the format
// allows; a longer one, or one cut off by the end of the chunk, is damage.
inline int read_vlq(Cursor& c, uint32_t* value) {
    // Most quantities are one byte (delta times of events close together).
    if (c.p != c.end && *c.p < 0x80) {
        *value = *c.p++;
        return read_complete;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        if (c.p == c.end) return read_past_end;
        uint8_t b = *c.p++;
        v = v << 7 | (b & 0x7F);
        if ((b & 0x80) == 0) {
            *value = v;
            return read_complete;
        }
    }
    return read_too_long;
}

void report_damage(int result, int track_number, text_win** sink, TrackWarnings& warnings) {
    if (result == read_too_long) {
        if (warnings.too_long.show()) {
            report_warning(sink, "MIDI file track %d contains a variable-length quantity longer than 4 bytes",
                           track_number);
        }
    } else if (warnings.truncated.show()) {
        report_warning(sink, "MIDI file track %d is truncated: an event runs past the end of its chunk",
                       track_number);
    }
}

// One pass over n bytes of events. Counting (Fill false) it only counts them
// and reports damage; filling, it makes them in items (room for capacity)
// with times from the start of the track, and reports damage too when it is
// the only pass (Once). The passes are this one function from the same
// running status, so they take the same events.
template <bool Fill, bool Once = false>
int scan_track(const uint8_t* bytes, int n, Message* items, int capacity, int track_number, text_win** sink,
               TrackWarnings& warnings) {
    Cursor c{bytes, bytes + n};
    uint8_t status = file_running_status;
    int64_t time = 0;
    bool saturated = false;
    int e = 0;
    int result = read_complete;
    while (c.p < c.end) {
        uint32_t delta = 0;
        result = read_vlq(c, &delta);
        if (result != read_complete) break;
        if (c.p == c.end) {
            result = read_past_end;
            break;
        }
        if (Fill) {
            time += delta;
            if (time > INT_MAX) {
                time = INT_MAX;
                saturated = true;
            }
        }
        uint8_t b = *c.p;
        if (b < 0xF0) {
            // A channel event, with its status byte or in running status.
            const uint8_t* after = c.p;
            uint8_t this_status = status;
            if (b & 0x80) {
                this_status = b;
                ++after;
            }
            int data_bytes = channel_data_bytes[this_status >> 4];
            if (c.end - after < data_bytes) {
                result = read_past_end;
                break;
            }
            status = this_status;
            if (Fill && e < capacity) {
                Message* m = new (&items[e]) Message;
                m->time = int32_t(time);
                m->status = status;
                m->data1 = after[0];
                if (data_bytes == 2) m->data2 = after[1];
            }
            c.p = after + data_bytes;
            ++e;
            continue;
        }
        ++c.p;
        if (b == 0xF0 || b == 0xFF) {
            int type = 0;
            if (b == 0xFF) {
                if (c.p == c.end) {
                    result = read_past_end;
                    break;
                }
                type = *c.p++;
            }
            uint32_t length = 0;
            result = read_vlq(c, &length);
            if (result == read_complete && int64_t(length) > c.left()) result = read_past_end;
            if (result != read_complete) break;
            if (Fill && e < capacity) {
                Message& m = *new (&items[e]) Message;
                m.time = int32_t(time);
                if (b == 0xF0) {
                    // 0xF0 and the event's bytes, as one message.
                    std::vector<uint8_t> sysex;
                    sysex.reserve(size_t(length) + 1);
                    sysex.push_back(0xF0);
                    sysex.insert(sysex.end(), c.p, c.p + length);
                    m.set_sysex(sysex.data(), int(sysex.size()));
                } else if (type == 0x2F && length == 0) {
                    if (warnings.end_of_track.is_null())
                        warnings.end_of_track = Message::meta_payload(0x2F, c.p, 0);
                    m.status = extended_status;
                    m.ext = warnings.end_of_track;
                } else {
                    m.set_meta(type, c.p, int(length));
                }
            }
            c.p += length;
            ++e;
            continue;
        }
        // Said by each pass (a track read in one pass says it twice, as one
        // read in two does), as the track's other damage is by the first.
        result = read_complete;
        for (int said = Once ? 0 : 1; said < 2; ++said) {
            if (b == 0xF7) {
                if (warnings.escape.show())
                    report_warning(sink, "MIDI file contains an escape: not implemented yet");
            } else if (warnings.illegal.show()) {
                report_warning(sink, "MIDI file contains an illegal system message");
            }
        }
        break;
    }
    if ((!Fill || Once) && result != read_complete) report_damage(result, track_number, sink, warnings);
    // Both passes take the same events; were there fewer, the rest are made
    // empty. One pass leaves the rest unmade (see EventList::keep_made).
    for (int i = e; Fill && !Once && i < capacity; ++i) new (&items[i]) Message;
    file_running_status = status;
    if (Fill && saturated && warnings.too_late.show()) {
        report_warning(sink, "MIDI file track %d lasts longer than %d ticks: later events are kept at that time",
                       track_number, INT_MAX);
    }
    return Fill && e > capacity ? capacity : e;
}

// The room from which a track is read in one pass (platform/big_block.h maps
// blocks of 2 MiB and more on their own).
constexpr size_t one_pass_bytes = size_t(4) << 20;

// A track chunk's n bytes of events: counted, then read into a list of
// exactly that many. A long track is read once, into room for the most events
// its bytes can hold (every event takes at least two: a delta time and a data
// byte): a block mapped on its own, whose pages cost nothing until written,
// and whose room beyond the events goes back once they are read.
void parse_track(const uint8_t* bytes, Track* track, int n, int track_number, text_win** sink,
                 TrackWarnings& warnings) {
    int most = n / 2 + 1;
    if (size_t(most) * sizeof(Message) >= one_pass_bytes) {
        SharedRef<EventList> list(new (std::nothrow) EventList(most, EventList::Unmade{}));
        if (list.get() != nullptr && list->items != nullptr) {
            list->keep_made(scan_track<true, true>(bytes, n, list->items, most, track_number, sink, warnings));
            track->events = list;
            return;
        }
    }
    uint8_t start_status = file_running_status;
    int capacity = scan_track<false>(bytes, n, nullptr, 0, track_number, sink, warnings);
    file_running_status = start_status;
    // Room for at least one, made below whatever happens.
    SharedRef<EventList> list(new (std::nothrow) EventList(capacity, EventList::Unmade{}));
    if (list.get() == nullptr || list->items == nullptr) {
        report_warning(sink, "Not enough memory for the %d events of MIDI file track %d", capacity, track_number);
        capacity = 0;
        list = SharedRef<EventList>(new (std::nothrow) EventList(0));
        track->events = list;
        return;
    }
    track->events = list;
    Message* items = list->items;
    scan_track<true>(bytes, n, items, capacity, track_number, sink, warnings);
    if (capacity == 0) new (&items[0]) Message;  // the one a list always holds
}

}  // namespace

// The Warning for a file that cannot be opened says why, and for a relative
// path also in which folder it was looked for.
static void report_not_opened(const char* path, const char* reason, text_win** sink) {
    std::error_code ec;
    std::string folder;
    if (path[0] != '/') folder = std::filesystem::current_path(ec).string();
    if (!folder.empty()) {
        report_warning(sink, "Couldn't open MIDI file \"%s\" in %s: %s", path, folder.c_str(), reason);
    } else {
        report_warning(sink, "Couldn't open MIDI file \"%s\": %s", path, reason);
    }
}

MidiFile::MidiFile(const char* path, text_win** sink) {
    // Only a regular file is opened: a folder would read as nothing, and
    // opening a FIFO would wait for a writer for ever.
    std::error_code ec;
    std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (std::filesystem::is_directory(status)) {
        report_not_opened(path, "it is a folder", sink);
        return;
    }
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        report_not_opened(path, "it is not a regular file", sink);
        return;
    }
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        report_not_opened(path, std::strerror(errno), sink);
        return;
    }
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
        report_warning(sink, "Couldn't read MIDI file \"%s\"", path);
        std::fclose(f);
        return;
    }
    if (size > INT_MAX) {
        report_warning(sink, "MIDI file \"%s\" is too large to read", path);
        std::fclose(f);
        return;
    }
    uint8_t* bytes = static_cast<uint8_t*>(std::malloc(size > 0 ? size_t(size) : 1));
    if (bytes == nullptr) {
        report_warning(sink, "Not enough memory to read MIDI file \"%s\"", path);
        std::fclose(f);
        return;
    }
    size_t got = std::fread(bytes, 1, size_t(size), f);
    std::fclose(f);
    read_bytes(bytes, int64_t(got), sink);
    std::free(bytes);
}

MidiFile::MidiFile(const uint8_t* bytes, int64_t n, text_win** sink) { read_bytes(bytes, n, sink); }

void MidiFile::read_bytes(const uint8_t* bytes, int64_t n, text_win** sink) {
    if (n > INT_MAX) {
        report_warning(sink, "MIDI file is too large to read");
        return;
    }
    if (n < 14) {
        report_warning(sink, "MIDI file is truncated: its header is incomplete");
        tracks = SharedRef<TrackTable>(new (std::nothrow) TrackTable(0));
        return;
    }
    chunk_type = big_endian(bytes, 4);
    header_length = big_endian(bytes + 4, 4);
    format = uint16_t(big_endian(bytes + 8, 2));
    // The count is unsigned: a file may hold up to 65535 tracks.
    int declared = int(big_endian(bytes + 10, 2));
    division = uint16_t(big_endian(bytes + 12, 2));

    // A longer header may carry more fields in later versions of the format;
    // the tracks begin after all of it.
    int64_t start = 14;
    if (header_length > 6) start = 8 + int64_t(header_length);

    // Every track needs at least its 8-byte chunk header, so no more tracks
    // can be present than that allows.
    int64_t room = start < n ? (n - start) / 8 : 0;
    int table_size = declared > 0 ? int(declared < room ? declared : room) : 0;
    tracks = SharedRef<TrackTable>(new (std::nothrow) TrackTable(table_size));
    TrackTable* table = tracks.get();
    if (table == nullptr || (table->count == 0 && table_size > 0)) {
        report_warning(sink, "Not enough memory for the %d tracks of a MIDI file", table_size);
        track_count = 0;
        if (table != nullptr) table->count = 0;
        return;
    }

    const uint8_t* p = bytes + (start < n ? start : n);
    const uint8_t* end = bytes + n;
    TrackWarnings warnings(sink);
    int read = 0;
    while (read < declared) {
        if (end - p < 8 || read == table_size) {
            report_warning(sink, "MIDI file is truncated: %d of its %d tracks are present", read, declared);
            break;
        }
        Track& track = table->items[read];
        track.chunk_type = big_endian(p, 4);
        track.length = big_endian(p + 4, 4);
        p += 8;
        int64_t present = end - p;
        int64_t length = track.length;
        if (length > present) {
            report_warning(sink, "MIDI file is truncated: track %d has %lld of its %lu bytes", read,
                           static_cast<long long>(present), static_cast<unsigned long>(track.length));
            length = present;
        }
        parse_track(p, &track, int(length), read, sink, warnings);
        p += length;
        ++read;
    }
    table->count = read;
    track_count = read;
}
