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

// libjack's first error of the program (one line, cut to fit), or null.
const char* libjack_first_error();

// Whether libjack said that JACK's metadata database could not be opened.
bool libjack_database_failed();
