/*
 * Loads libavformat at run time, fills a table of function pointers from it and hands that one
 * table to every caller. The other functions take the table as an argument, so a caller gets it
 * from libav() first and checks it for null. The sample conversion reduces each supported format
 * to one shared loop that differs in sample type and scaling.
 */
#include "platform/Libav.h"

#include "platform/SharedLibrary.h"

#include <algorithm>
#include <cstdarg>
#include <type_traits>

#define VEXMORA_LIBAV_TEXT(x) #x
// The version macro is expanded before it becomes text, and the adjacent literals join: a major of
// 60 gives "libavformat.so.60".
#define VEXMORA_LIBAV_SONAME(library, major) library ".so." VEXMORA_LIBAV_TEXT(major)

namespace {

void ignoreLibavMessage(void*, int, const char*, va_list) {}

struct Loaded {
    platform::Libav table;
    std::string error;
};

// libavformat's handle finds the entry points of libavcodec and libavutil too: they are its
// own dependencies, loaded with it. The major version is the one the headers were made for.
Loaded load()
{
    Loaded loaded;
    const char* const soname = VEXMORA_LIBAV_SONAME("libavformat", LIBAVFORMAT_VERSION_MAJOR);
    const platform::SharedLibrary library = platform::SharedLibrary::load(soname, &loaded.error);
    if (!library.loaded()) {
        loaded.error = std::string(soname) + " could not be loaded (" + loaded.error + ")";
        return loaded;
    }
    std::string missing;
    // The cast takes its type from the slot, which the header declares from libav's own prototype.
    // Missing names are collected instead of stopping at the first, so the error lists them all.
    auto find = [&](auto& slot, const char* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(library.symbol(name));
        if (!slot)
            missing += std::string(" ") + name;
    };
#define VEXMORA_LIBAV_FIND(name) find(loaded.table.name, #name);
    VEXMORA_LIBAV_FUNCTIONS(VEXMORA_LIBAV_FIND)
#undef VEXMORA_LIBAV_FIND
    if (!missing.empty()) {
        loaded.error = std::string(soname) + " is missing entry point(s):" + missing;
        return loaded;
    }
    loaded.table.av_log_set_level(AV_LOG_QUIET);
    loaded.table.av_log_set_callback(ignoreLibavMessage);
    return loaded;
}

} // namespace

const platform::Libav* platform::libav(std::string* error)
{
    // A failure is kept like a success: later calls return the same error without trying to load
    // again.
    static const Loaded loaded = load(); // thread-safe, once
    if (!loaded.error.empty()) {
        if (error)
            *error = loaded.error;
        return nullptr;
    }
    return &loaded.table;
}

std::string platform::libavErrorText(const Libav& av, int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av.av_strerror(code, text, sizeof text);
    return text;
}

namespace {

// Planar frames keep one array per channel, read with step 1. Packed frames keep all channels in
// the first array, so channel c starts at offset c and steps by the frame's own count: with have =
// 2 and channels = 1, samples 0, 2, 4 are read and written to 0, 1, 2.
template <typename Sample, typename Convert>
void interleave(const AVFrame* frame, bool planar, int have, int channels, float* out, Convert convert)
{
    const int frames = frame->nb_samples;
    for (int c = 0; c < channels; ++c) {
        float* to = out + c;
        if (c >= have) {
            for (int i = 0; i < frames; ++i, to += channels)
                *to = 0.0f;
            continue;
        }
        const auto* from = reinterpret_cast<const Sample*>(frame->extended_data[planar ? c : 0]) + (planar ? 0 : c);
        const int step = planar ? 1 : have;
        for (int i = 0; i < frames; ++i, to += channels, from += step)
            *to = convert(*from);
    }
}

} // namespace

void platform::interleavedSamples(const Libav& av, const AVFrame* frame, int channels, std::vector<float>& out)
{
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av.av_sample_fmt_is_planar(format) != 0;
    const int have = frame->ch_layout.nb_channels;
    out.resize(static_cast<std::size_t>(frame->nb_samples) * static_cast<std::size_t>(channels));
    float* to = out.data();
    // Asking for the packed form folds the planar and packed variants of a format into one case;
    // `planar` keeps the difference.
    switch (av.av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_FLT:
        interleave<float>(frame, planar, have, channels, to, [](float s) { return s; });
        break;
    case AV_SAMPLE_FMT_DBL:
        interleave<double>(frame, planar, have, channels, to, [](double s) { return static_cast<float>(s); });
        break;
    case AV_SAMPLE_FMT_S16:
        // -32768 becomes exactly -1, and 32767 stays just below 1.
        interleave<std::int16_t>(frame, planar, have, channels, to, [](std::int16_t s) { return s / 32768.0f; });
        break;
    case AV_SAMPLE_FMT_S32:
        // The division is done in double, because a float cannot hold every 32-bit value exactly.
        interleave<std::int32_t>(frame, planar, have, channels, to,
                                 [](std::int32_t s) { return static_cast<float>(s / 2147483648.0); });
        break;
    case AV_SAMPLE_FMT_U8:
        // Unsigned samples are centred on 128: 0 becomes -1, 128 becomes 0 and 255 about 0.99.
        interleave<std::uint8_t>(frame, planar, have, channels, to, [](std::uint8_t s) { return (s - 128) / 128.0f; });
        break;
    default:
        // A reused vector keeps its old samples through resize, so silence has to be written out.
        std::fill(out.begin(), out.end(), 0.0f);
    }
}

void platform::preloadLibavcodec()
{
    static const bool once = [] {
        std::string ignored; // a failure shows to whoever needs libav, in its own words
        return SharedLibrary::load(VEXMORA_LIBAV_SONAME("libavcodec", LIBAVCODEC_VERSION_MAJOR), &ignored).loaded();
    }();
    (void)once;
}
