// The ALSA sequencer backend's one question for the others: the JACK backend
// leaves out ports that only mirror ALSA ports when ALSA lists them itself.
#pragma once

// True once the ALSA backend's refresh found a sequencer (and ALSA is among
// the chosen backends); false where there is no ALSA or it was not chosen.
bool alsa_backend_active();
