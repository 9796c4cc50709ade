#include "engine/AudioBackendChoice.h"

#include "engine/PulseAudioBackend.h"
#include "engine/RtAudioBackend.h"
#include "platform/PulseMainLoop.h"

#include <cstdlib>
#include <cstring>

namespace {

bool rtAudioAsked()
{
    const char* asked = std::getenv("VEXMORA_AUDIO_BACKEND");
    return asked && std::strcmp(asked, "rtaudio") == 0;
}

} // namespace

namespace {

struct Chosen {
    AudioBackendChoice::Kind kind;
    std::shared_ptr<platform::PulseMainLoop> loop; // for the native kind: the connection to use
    std::string unreachable;                       // why ALSA: the server could not be reached
};

Chosen choose()
{
    using Kind = AudioBackendChoice::Kind;
    if (rtAudioAsked())
        return {RtAudioBackend::chooseApi() == RtAudioBackend::Api::Pulse ? Kind::RtAudioPulse : Kind::RtAudioAlsa,
                nullptr, {}};
    // The connection a native session uses: the one that is up, or one made now.
    std::string why;
    std::shared_ptr<platform::PulseMainLoop> loop = PulseAudioBackend::connect(&why, std::chrono::milliseconds(500));
    return {loop ? Kind::Pulse : Kind::RtAudioAlsa, loop, loop ? std::string() : why};
}

} // namespace

AudioBackendChoice::Kind AudioBackendChoice::current()
{
    return choose().kind;
}

AudioBackendFactory AudioBackendChoice::factory()
{
    return []() -> std::unique_ptr<AudioBackend> {
        Chosen chosen = choose();
        switch (chosen.kind) {
        case Kind::Pulse: return std::make_unique<PulseAudioBackend>(std::move(chosen.loop));
        case Kind::RtAudioPulse: return std::make_unique<RtAudioBackend>(RtAudioBackend::Api::Pulse);
        case Kind::RtAudioAlsa: break;
        }
        return std::make_unique<RtAudioBackend>(RtAudioBackend::Api::Alsa, std::move(chosen.unreachable));
    };
}
