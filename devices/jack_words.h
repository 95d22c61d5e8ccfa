// libjack's own words (its error and info functions), for the JACK backend and
// the synthesizer's JACK driver alike: the functions are the whole process's,
// so both install the same ones. They run on any of libjack's threads, the
// process thread too, so they only record: the first error (for the words of
// a refused client), whether the metadata database failed, and the last few
// lines for the run's log (midi_device_library_words, devices/midi_device.h).
// Nothing of it prints, locks or allocates.
#pragma once

// Points libjack's error and info functions at the recorders below; call it
// before each jack_client_open (another library may have taken them since).
void take_libjack_words();

// libjack (jack2) closes and frees, at the next jack_client_open anywhere in
// the process, every client whose server has shut down, whichever library
// opened it: a client of ours closed after that is memory freed already. So
// each owner of JACK clients (the JACK backend, the synthesizer's driver)
// registers a closer that closes its clients whose server went, and every
// jack_client_open of the program, and every closing of a client that may be
// dead, happens inside a LibjackOpening: it holds the process's one opening
// lock (taken before any lock of a backend) and runs every closer first. A
// closer runs under that lock, on the main or the notice thread; it takes its
// own locks and returns quickly when it has nothing to close.
using LibjackCloser = void (*)();
struct LibjackCloserRegistration {
    explicit LibjackCloserRegistration(LibjackCloser closer);
};

class LibjackOpening {
public:
    LibjackOpening();  // the lock, the closers, then take_libjack_words
    ~LibjackOpening();
    LibjackOpening(const LibjackOpening&) = delete;
    LibjackOpening& operator=(const LibjackOpening&) = delete;
};

// libjack's first error of the program (one line, cut to fit), or null.
const char* libjack_first_error();

// Whether libjack said that JACK's metadata database could not be opened.
bool libjack_database_failed();
