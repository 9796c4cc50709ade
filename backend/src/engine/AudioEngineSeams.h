#pragma once
#include "engine/AudioBackend.h"
#include "engine/AudioEngineTimings.h"
#include "engine/Clock.h"
#include "engine/SegmentWriterFactory.h"
#include "engine/ChannelSource.h"

#include <memory>

// Everything the engine reaches outside the process through, handed to its constructor.
// A member left empty gets the production default (withDefaults); tests set only what they
// replace. The engine copies the struct and keeps it for its whole life.
struct AudioEngineSeams {
    // Sound-card sessions (device lists, capture). Default: the native PulseAudio back end
    // when a server answers, RtAudio on ALSA otherwise (AudioBackendChoice::factory).
    AudioBackendFactory audioBackend;
    // Segment writers by format word. Default: createSegmentWriter.
    SegmentWriterFactory segmentWriters;
    // Sources of stream channels. Default: libVLC, behind the engine's own stream reader
    // where the engine reads the transport stream (makeStreamChannelFactory).
    StreamSourceFactory streamSources;
    // Default: Clock::system().
    std::shared_ptr<const Clock> clock;
    AudioEngineTimings timings;

    // A copy with every empty member replaced by its default.
    AudioEngineSeams withDefaults() const;
};
