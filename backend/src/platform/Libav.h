#pragma once
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/samplefmt.h>
}

#include <string>
#include <vector>

namespace platform {

// The entry points of libavformat, libavcodec and libavutil that the RTSP relay and the
// segment decoder call, taken from the libraries at their first use instead of being linked:
// the three pull in about a hundred codec libraries, some 19 MiB of resident memory that a
// logger with no rtsp:// channel would carry for nothing. The table is filled once for the
// process, never unloaded, and the same on every thread.
#define VEXMORA_LIBAV_FUNCTIONS(X)                                                                                   \
    X(av_dict_free) X(av_dict_get) X(av_dict_set) X(av_find_best_stream) X(av_find_input_format) X(av_frame_alloc)                   \
    X(av_frame_free) X(av_frame_unref) X(av_free) X(av_freep) X(av_get_packed_sample_fmt) X(av_interleaved_write_frame) \
    X(av_log_set_callback) X(av_log_set_level) X(av_malloc) X(av_packet_alloc) X(av_packet_free)                      \
    X(av_packet_rescale_ts) X(av_packet_unref) X(av_read_frame) X(av_sample_fmt_is_planar) X(av_strerror)            \
    X(av_write_trailer) X(avcodec_alloc_context3) X(avcodec_free_context) X(avcodec_open2)                           \
    X(avcodec_find_decoder) X(avcodec_parameters_copy) X(avcodec_parameters_to_context) X(avcodec_receive_frame) X(avcodec_send_packet)      \
    X(avformat_alloc_context) X(avformat_alloc_output_context2) X(avformat_close_input) X(avformat_find_stream_info) \
    X(avformat_free_context) X(avformat_new_stream) X(avformat_open_input) X(avformat_write_header)                  \
    X(avio_alloc_context) X(avio_context_free)

struct Libav {
#define VEXMORA_LIBAV_SLOT(name) decltype(&::name) name = nullptr;
    VEXMORA_LIBAV_FUNCTIONS(VEXMORA_LIBAV_SLOT)
#undef VEXMORA_LIBAV_SLOT
};

// The table, with libav's own messages silenced for the whole process (a demuxer's carry a
// stream's address with its password past our masking, a decoder's would go to stderr
// unasked). Null when the libraries cannot be loaded or lack an entry point, with the reason
// in `error`: "libavformat.so.N could not be loaded (<loader's text>)" or "... is missing
// entry point(s): <name> ...". Any thread; the first call loads.
const Libav* libav(std::string* error = nullptr);

// libav's text for an error code.
std::string libavErrorText(const Libav& av, int code);

// A decoded frame's samples as interleaved floats of -1..1, `channels` per frame: the frame's
// first channels, silence for those it lacks, whatever its sample format (a format not
// listed gives silence). `out` is resized to fit.
void interleavedSamples(const Libav& av, const AVFrame* frame, int channels, std::vector<float>& out);

// Maps libavcodec with what it needs into the process, once, without the rest of libav: for
// libVLC, whose packetizers and decoders load it (see VlcInstance). Any thread.
void preloadLibavcodec();

} // namespace platform
