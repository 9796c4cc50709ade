/*
 * A thread of its own reads packets from an RTSP source through libav, remuxes the audio and video
 * into a transport stream and sends that as datagrams over a connected loopback socket. start
 * prepares the socket and the flags before it launches the thread, which opens the source, then
 * the muxer, copies packets and frees the libav contexts itself. stop raises an atomic flag that
 * libav's blocking calls poll, joins the thread and only then closes the socket the muxer writes
 * to.
 */
#include "streams/RtspRelay.h"

#include "core/TsPacket.h"
#include "platform/Libav.h"
#include "streams/TimestampMender.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace {

constexpr int kDatagramBytes = 7 * tspacket::size; // seven transport-stream packets
// Above the reader's 15 s silence limit: a source that goes silent shows as silence, not
// as a network failure.
const char* const kSocketTimeoutMicros = "20000000";
const char* const kUdpReceiveBuffer = "2000000";
const char* const kAnalyzeMicros = "1000000";

} // namespace

// What the relay's thread keeps per source stream: where it goes in the transport stream.
struct RelayStreams {
    // Indexed by source stream, while menders is indexed by output stream: with video, data and
    // audio in the source, outputIndex is 0, -1, 1 and there are two menders.
    std::vector<int> outputIndex; // -1: not relayed
    std::vector<TimestampMender> menders;
};

RtspRelay::~RtspRelay()
{
    stop();
}

bool RtspRelay::start(const std::string& source, uint16_t port, std::string* error)
{
    // Assigning to a std::thread that is still joinable would terminate the program, so an earlier
    // relay is joined first.
    stop();
    std::string why;
    av = platform::libav(&why);
    if (!av) {
        if (error)
            *error = "The relay cannot receive RTSP: " + why;
        return false;
    }
    try {
        sender = Poco::Net::DatagramSocket(Poco::Net::SocketAddress::IPv4);
        sender.bind(Poco::Net::SocketAddress("127.0.0.1", 0), false, false);
        // Connecting fixes the destination, so _send can use sendBytes without an address.
        sender.connect(Poco::Net::SocketAddress("127.0.0.1", port));
    } catch (const Poco::Exception& e) {
        if (error)
            *error = "The relay has no local socket: " + e.displayText();
        sender.close();
        return false;
    }
    address = source;
    // stop leaves this flag set; it must be cleared before the thread starts, or the new relay
    // would end at once.
    stopping = false;
    finished = false;
    try {
        thread = std::thread(&RtspRelay::_run, this);
    } catch (const std::system_error& e) {
        if (error)
            *error = std::string("The relay could not start its thread: ") + e.what();
        sender.close();
        return false;
    }
    return true;
}

void RtspRelay::stop()
{
    stopping = true;
    if (thread.joinable())
        thread.join();
    // Closed only after the join, because the relay's thread still sends through it while it
    // writes the trailer.
    try {
        sender.close();
    } catch (...) {
    }
}

void RtspRelay::_run()
{
    RelayStreams streams;
    if (_openSource() && _openOutput(streams))
        _relay(streams);
    // Runs after a failed open too, so it has to cope with contexts that are missing or half set
    // up.
    _closeAll();
    finished = true;
}

int RtspRelay::_interrupted(void* self)
{
    // libav calls this during blocking network operations and gives up when it returns nonzero.
    return static_cast<RtspRelay*>(self)->stopping ? 1 : 0;
}

int RtspRelay::_send(void* self, uint8_t* data, int size)
{
    try {
        static_cast<RtspRelay*>(self)->sender.sendBytes(data, size);
    } catch (const Poco::Exception&) {
        // A datagram the reader's socket refuses is lost; the relay goes on.
    }
    // Reports the whole size even after a failed send; an error here would stay on the output
    // context and end the writing.
    return size;
}

bool RtspRelay::_openSource()
{
    // TCP first; a server that has none (it answers 461) is asked again for UDP.
    for (const char* transport : {"tcp", "udp"}) {
        // Each attempt needs a fresh context, since a failed open frees the one it was given. The
        // interrupt callback is set before the open, so that stop can end a slow connect as well.
        input = av->avformat_alloc_context();
        if (!input)
            return false;
        input->interrupt_callback.callback = &RtspRelay::_interrupted;
        input->interrupt_callback.opaque = this;
        AVDictionary* options = nullptr;
        av->av_dict_set(&options, "rtsp_transport", transport, 0);
        av->av_dict_set(&options, "timeout", kSocketTimeoutMicros, 0);
        av->av_dict_set(&options, "buffer_size", kUdpReceiveBuffer, 0);
        av->av_dict_set(&options, "analyzeduration", kAnalyzeMicros, 0);
        const int result = av->avformat_open_input(&input, address.c_str(), av->av_find_input_format("rtsp"), &options);
        // The open leaves the options it did not use in the dictionary, which remains the caller's
        // to free.
        av->av_dict_free(&options);
        if (result == 0)
            return !stopping && av->avformat_find_stream_info(input, nullptr) >= 0;
        input = nullptr; // freed by the failed open
        // Only the missing transport leads to the UDP attempt; another error would not be cured by
        // it.
        if (result != AVERROR(EPROTONOSUPPORT) || stopping)
            return false;
    }
    return false;
}

bool RtspRelay::_openOutput(RelayStreams& streams)
{
    if (av->avformat_alloc_output_context2(&output, nullptr, "mpegts", nullptr) < 0 || !output)
        return false;
    auto* ioBuffer = static_cast<uint8_t*>(av->av_malloc(kDatagramBytes));
    if (!ioBuffer)
        return false;
    // The buffer is as large as one datagram, so each full buffer reaches _send as one datagram of
    // whole packets.
    output->pb = av->avio_alloc_context(ioBuffer, kDatagramBytes, 1, this, nullptr, &RtspRelay::_send, nullptr);
    if (!output->pb) {
        av->av_free(ioBuffer);
        return false;
    }
    output->flags |= AVFMT_FLAG_CUSTOM_IO;
    output->flush_packets = 0; // whole datagrams: the buffer goes out when it is full

    streams.outputIndex.assign(input->nb_streams, -1);
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVCodecParameters* in = input->streams[i]->codecpar;
        if (in->codec_type != AVMEDIA_TYPE_AUDIO && in->codec_type != AVMEDIA_TYPE_VIDEO)
            continue;
        AVStream* out = av->avformat_new_stream(output, nullptr);
        if (!out || av->avcodec_parameters_copy(out->codecpar, in) < 0)
            return false;
        // A tag from the source's format may mean nothing in a transport stream; zero lets the
        // muxer choose its own.
        out->codecpar->codec_tag = 0;
        // Only a hint: writing the header may replace it, which is why _relay rescales to the
        // output stream's own time base.
        out->time_base = input->streams[i]->time_base;
        streams.outputIndex[i] = out->index;
    }
    streams.menders.resize(output->nb_streams);
    if (output->nb_streams == 0 || av->avformat_write_header(output, nullptr) < 0)
        return false;
    // _closeAll writes a trailer only when this is set, as libav allows one only after a
    // successful header.
    headerWritten = true;
    return true;
}

void RtspRelay::_relay(RelayStreams& streams)
{
    AVPacket* packet = av->av_packet_alloc();
    if (!packet)
        return;
    // Ends at the source's end, on a failure, and when stop interrupts the read.
    while (!stopping && av->av_read_frame(input, packet) >= 0) {
        const int from = packet->stream_index;
        const int to = from < static_cast<int>(streams.outputIndex.size()) ? streams.outputIndex[from] : -1;
        if (to < 0) {
            av->av_packet_unref(packet);
            continue;
        }
        // Mended while still in the source's time base, before the rescaling: at 1/48000, a
        // timestamp of 48000 becomes 90000 in the transport stream's 1/90000.
        streams.menders[to].mend(packet->dts, packet->pts, packet->duration, AV_NOPTS_VALUE);
        av->av_packet_rescale_ts(packet, input->streams[from]->time_base, output->streams[to]->time_base);
        packet->stream_index = to;
        packet->pos = -1;
        // Takes the packet's data; a packet the muxer refuses is dropped, the relay goes on.
        av->av_interleaved_write_frame(output, packet);
    }
    av->av_packet_free(&packet);
}

void RtspRelay::_closeAll()
{
    if (output) {
        if (headerWritten)
            av->av_write_trailer(output);
        if (output->pb) {
            // The custom buffer and its I/O context are not freed with the format context. The
            // buffer is freed through pb because libav may have replaced the one first allocated.
            av->av_freep(&output->pb->buffer);
            av->avio_context_free(&output->pb);
        }
        av->avformat_free_context(output);
        output = nullptr;
    }
    headerWritten = false;
    if (input)
        av->avformat_close_input(&input);
}
