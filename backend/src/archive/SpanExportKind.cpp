/*
 * Compares the extension exactly, case included, so "WAV" or ".wav" with its dot comes out as
 * Unsupported.
 */
#include "archive/SpanExportKind.h"

SpanExportKind exportKindOf(const std::string& ext)
{
    if (ext == "wav")
        return SpanExportKind::Wav;
    if (ext == "mp3" || ext == "mp2")
        return SpanExportKind::Mpeg;
    if (ext == "ogg")
        return SpanExportKind::Ogg;
    if (ext == "ts")
        return SpanExportKind::Ts;
    return SpanExportKind::Unsupported;
}
