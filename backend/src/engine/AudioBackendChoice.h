#pragma once
#include "engine/AudioBackend.h"

// Which sound system a new session talks to, chosen anew for every session: the native
// PulseAudio back end while a PulseAudio (or PipeWire's PulseAudio) server answers, the
// RtAudio adapter on ALSA otherwise. VEXMORA_AUDIO_BACKEND=rtaudio in the environment puts
// every session on the RtAudio adapter instead (PulseAudio through it when a server
// answers), the way the logger talked to the sound system before it had its own client.
class AudioBackendChoice {
public:
    enum class Kind { Pulse, RtAudioPulse, RtAudioAlsa };

    // The kind a session made now would be.
    static Kind current();
    // Makes sessions of the kind current() gives at that moment.
    static AudioBackendFactory factory();
};
