#include "engine/SegmentWriterFactory.h"

#include "writers/WavWriter.h"

SegmentWriterChoice createSegmentWriter(const std::string& format)
{
    SegmentWriterChoice choice;
    if (format == "mp3" || format == "ogg" || format == "mp2") {
        // The encoding writers are not linked in yet: the channel's segment open fails, is
        // logged and retried, and the channel goes on capturing and metering.
        choice.extension = format;
        return choice;
    }
    choice.extension = "wav";
    choice.writer = std::make_unique<WavWriter>();
    return choice;
}
