/*
 * Completes a set of engine dependencies on a copy: what the caller set stays, each empty factory
 * or clock gets its default, and timings pass through unchanged.
 */
#include "engine/AudioEngineSeams.h"

#include "engine/AudioBackendChoice.h"
#include "engine/StreamChannelSource.h"

AudioEngineSeams AudioEngineSeams::withDefaults() const
{
    AudioEngineSeams seams = *this;
    if (!seams.audioBackend)
        seams.audioBackend = AudioBackendChoice::factory();
    if (!seams.segmentWriters)
        seams.segmentWriters = createSegmentWriter;
    if (!seams.streamSources)
        seams.streamSources = makeStreamChannelFactory();
    if (!seams.clock)
        seams.clock = Clock::system();
    return seams;
}
