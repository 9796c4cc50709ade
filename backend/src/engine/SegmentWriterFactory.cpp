#include "engine/SegmentWriterFactory.h"

#include "writers/Mp2Writer.h"
#include "writers/Mp3Writer.h"
#include "writers/OggWriter.h"
#include "writers/WavWriter.h"

SegmentWriterChoice createSegmentWriter(const std::string& format)
{
    SegmentWriterChoice choice;
    if (format == "mp3") {
        choice.extension = "mp3";
        choice.writer = std::make_unique<Mp3Writer>();
    } else if (format == "mp2") {
        choice.extension = "mp2";
        choice.writer = std::make_unique<Mp2Writer>();
    } else if (format == "ogg") {
        choice.extension = "ogg";
        choice.writer = std::make_unique<OggWriter>();
    } else {
        choice.extension = "wav";
        choice.writer = std::make_unique<WavWriter>();
    }
    return choice;
}
