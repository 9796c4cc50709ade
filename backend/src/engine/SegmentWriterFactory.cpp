#include "engine/SegmentWriterFactory.h"

SegmentWriterChoice createSegmentWriter(const std::string& format)
{
    SegmentWriterChoice choice;
    if (format == "mp3" || format == "ogg" || format == "mp2")
        choice.extension = format;
    else
        choice.extension = "wav";
    // No writer is linked in yet: the channel's segment open fails, is logged and retried,
    // and the channel goes on capturing and metering.
    return choice;
}
