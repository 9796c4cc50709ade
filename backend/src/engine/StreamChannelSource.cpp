#include "engine/StreamChannelSource.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "engine/StreamProbe.h"
#include "platform/SteadyClock.h"
#include "streams/LibavStreamReceiver.h"
#include "streams/StreamAddress.h"
#include "streams/StreamReader.h"
#include "streams/VlcStreamReceiver.h"

#include <algorithm>

namespace {

Poco::Logger& engineLogger()
{
    return Poco::Logger::get("AudioEngine");
}

} // namespace

DecodingPath chooseDecodingPath(const StreamAddress& address, TransportMode transportMode)
{
    if (address.kind != StreamAddressKind::Http)
        return {};
    if (address.hlsPlaylist || transportMode == TransportMode::HlsPlaylist)
        return {true, false, false, "HLS"};
    if (address.dashManifest || transportMode == TransportMode::DashManifest)
        return {true, false, true, "DASH (audio only)"};
    if (transportMode == TransportMode::AudioOnly)
        return {false, true, false, "audio-only"};
    return {};
}

StreamChannelSource::StreamChannelSource(const StreamSourceRequest& r, const StreamChannelConfig& c, PcmCallback pcm)
    : request(r)
    , config(c)
    // The receiver goes before the source, so the callback never outlives what it notes.
    , onPcm([this, pcm = std::move(pcm)](const float* samples, std::uint32_t frames, std::uint32_t channelCount) {
        lastAudioMs = platform::steadyMillis();
        pcm(samples, frames, channelCount);
    })
    , shownUrl(r.address.shown())
    , logId(escapeForLog(r.channelId))
    , mode(r.transportMode)
{
    watchWorker.setWake([this] { probeInterrupter.interrupt(); });
}

std::unique_ptr<StreamChannelSource> StreamChannelSource::create(const StreamSourceRequest& request,
                                                                 PcmCallback onPcm, const StreamChannelConfig& config,
                                                                 std::string* error)
{
    const auto fail = [error](const std::string& text) {
        if (error)
            *error = text;
        return nullptr;
    };
    if (request.address.kind == StreamAddressKind::Invalid)
        return fail(request.address.error);

    std::unique_ptr<StreamChannelSource> source(new StreamChannelSource(request, config, std::move(onPcm)));
    StreamChannelSource* self = source.get();
    const DecodingPath path = chooseDecodingPath(request.address, request.transportMode);
    std::string why;
    if (path.vlc ? !source->startVlcPath(path) : !source->startReaderPath(path, &why))
        return fail((path.vlc ? "Failed to start VLC stream receiver for: "
                              : "Failed to start the stream decoder for: ")
                    + maskUrlPassword(request.address.url) + (why.empty() ? "" : ": " + why));
    source->watchWorker.start([self] { self->watchLoop(); });
    return source;
}

bool StreamChannelSource::startVlcPath(const DecodingPath& path)
{
    auto vlc = std::make_shared<VlcStreamReceiver>(request.channelId, onPcm, config.receiverTimings, config.vlcOptions);
    if (!vlc->start(request.address.url, static_cast<std::uint32_t>(request.sampleRate),
                    static_cast<std::uint32_t>(request.channels)))
        return false;
    {
        std::lock_guard<std::mutex> lock(transportMutex);
        receiver = std::move(vlc);
    }
    dash = path.dash;
    LOG_INFO(engineLogger(), "VLC Stream receiver started for " + path.label + " channel: " + logId);
    return true;
}

bool StreamChannelSource::startReaderPath(const DecodingPath& path, std::string* error)
{
    auto reader = std::make_shared<StreamReader>(request.channelId, request.address, config.readerTimings,
                                                 request.guard);
    reader->setTeeEnabled(request.teeEnabled && !path.audioOnly);
    reader->start();
    auto decoder = std::make_shared<LibavStreamReceiver>(request.channelId, onPcm, config.receiverTimings);
    // Behind an http(s) address the bytes say what they are; datagrams and the RTSP relay
    // carry a transport stream. Only datagrams can lose packets on the way.
    const StreamAddressKind kind = request.address.kind;
    const auto container = kind == StreamAddressKind::Http ? LibavStreamReceiver::Container::Any
                                                           : LibavStreamReceiver::Container::TransportStream;
    const bool datagrams = kind == StreamAddressKind::Udp || kind == StreamAddressKind::Rtp;
    if (!decoder->start(&reader->mainFifo(), static_cast<std::uint32_t>(request.sampleRate),
                        static_cast<std::uint32_t>(request.channels), shownUrl, container, datagrams, error)) {
        reader->stop();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(transportMutex);
        transport = std::move(reader);
        transportShared = !path.audioOnly;
        receiver = std::move(decoder);
    }
    LOG_INFO(engineLogger(), path.audioOnly ? "StreamReader and audio decoding started for audio-only channel: " + logId
                                            : "StreamReader and transport-stream decoding started for channel: " + logId);
    return true;
}

StreamChannelSource::~StreamChannelSource()
{
    stopTransport();
    stop();
}

void StreamChannelSource::stopTransport()
{
    watchWorker.stop();
    if (const auto reader = ownReader())
        reader->stop();
}

void StreamChannelSource::stop()
{
    if (const auto decoder = currentReceiver())
        decoder->stop();
}

std::shared_ptr<StreamReceiver> StreamChannelSource::currentReceiver() const
{
    std::lock_guard<std::mutex> lock(transportMutex);
    return receiver;
}

VideoState StreamChannelSource::videoState() const
{
    const auto decoder = currentReceiver();
    return decoder ? decoder->videoState() : VideoState::Undecided;
}

TransportMode StreamChannelSource::transportMode() const
{
    std::lock_guard<std::mutex> lock(transportMutex);
    return mode;
}

std::shared_ptr<StreamReader> StreamChannelSource::reader() const
{
    std::lock_guard<std::mutex> lock(transportMutex);
    return transportShared ? transport : nullptr;
}

std::shared_ptr<StreamReader> StreamChannelSource::ownReader() const
{
    std::lock_guard<std::mutex> lock(transportMutex);
    return transport;
}

std::vector<StreamGap> StreamChannelSource::takeGaps()
{
    const auto decoder = currentReceiver();
    return decoder ? decoder->takeGaps() : std::vector<StreamGap>{};
}

bool StreamChannelSource::reportsGaps() const
{
    const auto decoder = currentReceiver();
    return decoder && decoder->reportsGaps();
}

std::string StreamChannelSource::currentProblem() const
{
    if (const auto reader = ownReader()) {
        if (std::string text = reader->problem(); !text.empty())
            return text;
    }
    {
        std::lock_guard<std::mutex> lock(problemMutex);
        if (!watchProblem.empty())
            return watchProblem;
    }
    const auto decoder = currentReceiver();
    if (std::string text = decoder ? decoder->currentProblem() : std::string(); !text.empty())
        return text;
    return qualityProblem();
}

std::string StreamChannelSource::qualityProblem() const
{
    const auto decoder = currentReceiver();
    if (!decoder)
        return {};
    const std::string gaps = " -- the recording has gaps there";
    // Datagrams are what the network loses; a stream over TCP loses nothing on the way (its
    // breaks are the reader's to tell), and the frame that a new connection cuts is no loss.
    const StreamAddressKind kind = request.address.kind;
    const StreamLoss loss = kind == StreamAddressKind::Udp || kind == StreamAddressKind::Rtp
        ? decoder->lossInLastMinute()
        : StreamLoss{};
    // An RTP sender numbers its datagrams: their gaps are the packets that went missing.
    std::uint64_t packets = loss.packets;
    if (const auto reader = ownReader(); reader && kind == StreamAddressKind::Rtp)
        packets = std::max(packets, reader->rtpPacketsLostLastMinute());
    if (packets > 0)
        return std::to_string(packets) + " packets lost in the last minute on " + shownUrl
            + (loss.badFrames > 0 ? ", " + std::to_string(loss.badFrames) + " audio frames undecodable" : "") + gaps;
    if (loss.badFrames > 0)
        return std::to_string(loss.badFrames) + " audio frames could not be decoded in the last minute on " + shownUrl
            + gaps;
    if (const auto slow = decoder->slowDeliveryPercent())
        return shownUrl + ": the source delivers " + std::to_string(*slow) + " % of real time" + gaps;
    return {};
}

std::string StreamChannelSource::formatChange() const
{
    const auto decoder = currentReceiver();
    return decoder ? decoder->formatChange() : std::string();
}

void StreamChannelSource::setWatchProblem(const std::string& text)
{
    {
        std::lock_guard<std::mutex> lock(problemMutex);
        if (watchProblem == text)
            return;
        watchProblem = text;
    }
    if (request.problemChanged)
        request.problemChanged(*this);
}

// The watch: no audio decoded for a window. On the reader path only while bytes come (a
// silent source is the reader's to report), and then the address may be probed again and
// the reader's connection is renewed; when libVLC opens the address itself it says so alone.
void StreamChannelSource::watchLoop()
{
    try {
        const StreamReceiverTimings& t = config.receiverTimings;
        const bool probed = request.address.probed();
        const long long limitSeconds = std::max<long long>(1, (t.noDecodedAudioAfter.count() + 500) / 1000);
        const auto problemText = [&](bool probing) {
            return "No audio from " + shownUrl + ": no audio decoded for " + std::to_string(limitSeconds) + " s"
                + (probing ? "; probing the stream again" : "");
        };
        const auto bytesRead = [this] {
            const auto decoder = currentReceiver();
            return decoder ? decoder->fifoBytesRead() : 0;
        };
        // The window: since the last decoded block (or the start), with the bytes read then.
        std::int64_t windowStart = platform::steadyMillis();
        std::uint64_t windowBytes = bytesRead();
        std::int64_t seenAudio = lastAudioMs;
        std::int64_t lastProbe = 0;
        bool shown = false;
        while (watchWorker.sleepFor(t.watchdogInterval)) {
            const std::int64_t now = platform::steadyMillis();
            const std::uint64_t bytes = bytesRead();
            if (const std::int64_t audio = lastAudioMs; audio != seenAudio) {
                seenAudio = audio;
                windowStart = now;
                windowBytes = bytes;
                if (shown) {
                    shown = false;
                    setWatchProblem({});
                    LOG_INFO(engineLogger(), "Channel " + logId + ": audio is decoded again from " + shownUrl);
                }
                continue;
            }
            const auto reader = ownReader();
            // libVLC opening an address fills its cache before the first block: until then
            // the decoder's own limits apply.
            if (now - windowStart < t.noDecodedAudioAfter.count() || (!reader && seenAudio == 0))
                continue;
            if (reader && bytes == windowBytes) {
                // Nothing came in either: a silent source, which the reader reports.
                windowStart = now;
                continue;
            }
            const bool probeDue =
                reader && probed && (lastProbe == 0 || now - lastProbe >= t.reprobeInterval.count());
            if (!shown || probeDue) {
                shown = true;
                const std::string problem = problemText(probeDue);
                setWatchProblem(problem);
                LOG_WARNING(engineLogger(), "Channel " + logId + ": " + problem);
            }
            if (!reader)
                continue; // libVLC's watchdog renews its own connection
            if (probeDue) {
                lastProbe = now;
                const TransportMode verdict =
                    probeStreamUrl(request.address, request.guard, engineLogger(), config.probeTimeout,
                                   &probeInterrupter);
                const DecodingPath path = chooseDecodingPath(request.address, verdict);
                if (!watchWorker.running())
                    return;
                if (path.vlc && switchToVlcPath(path, verdict)) {
                    // Watched anew on its new path.
                    shown = false;
                    windowStart = platform::steadyMillis();
                    seenAudio = lastAudioMs;
                    continue;
                }
            }
            // Still on the reader path: a server that keeps one connection open and sends
            // garbage may send audio on a new one. The next try after another window; the
            // bytes still count from the last audio, as the decoder may take none for a while.
            // A stream whose video track was found is no garbage: its video log and previews
            // keep their connection.
            if (videoState() != VideoState::HasVideo)
                reader->reconnect();
            windowStart = platform::steadyMillis();
        }
    } catch (const std::exception& e) {
        LOG_ERROR(engineLogger(), "Channel " + logId + ": the decoding watch ended: " + escapeForLog(e.what()));
    } catch (...) {
        LOG_ERROR(engineLogger(), "Channel " + logId + ": the decoding watch ended with an unknown exception");
    }
}

bool StreamChannelSource::switchToVlcPath(const DecodingPath& path, TransportMode probed)
{
    LOG_WARNING(engineLogger(), "Channel " + logId + ": " + shownUrl + " is no stream of its own after all; switching to "
                                    + path.label + " decoding of the address by libVLC");
    // The reader goes first: its FIFO closes, so the decoder's reads end.
    const auto oldReader = ownReader();
    oldReader->stop();
    stop();
    if (startVlcPath(path)) {
        {
            std::lock_guard<std::mutex> lock(transportMutex);
            transport.reset();
            transportShared = false;
            mode = probed;
        }
        setWatchProblem({});
        return true;
    }
    // Back to the reader: it starts again, and so does its decoder.
    oldReader->start();
    if (const auto decoder = std::dynamic_pointer_cast<LibavStreamReceiver>(currentReceiver());
        decoder && decoder->start(&oldReader->mainFifo(), static_cast<std::uint32_t>(request.sampleRate),
                                  static_cast<std::uint32_t>(request.channels), shownUrl,
                                  LibavStreamReceiver::Container::Any)) {
        LOG_ERROR(engineLogger(), "Failed to start VLC stream receiver for: " + shownUrl + " -- channel " + logId
                                      + " stays on its own reader");
        return false;
    }
    setWatchProblem("Failed to start the stream decoder for: " + shownUrl);
    LOG_ERROR(engineLogger(), "Failed to start VLC stream receiver for: " + shownUrl + " -- channel " + logId
                                  + " has no decoder until it is reopened");
    return false;
}

StreamSourceFactory makeStreamChannelFactory(StreamChannelConfig config)
{
    return [config](const StreamSourceRequest& request, StreamPcmCallback onPcm, std::string* error) {
        return std::unique_ptr<ChannelSource>(StreamChannelSource::create(request, std::move(onPcm), config, error));
    };
}
