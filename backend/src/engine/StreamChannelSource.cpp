#include "engine/StreamChannelSource.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "engine/StreamProbe.h"
#include "platform/SteadyClock.h"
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

DecodingPath chooseDecodingPath(const std::string& url, TransportMode transportMode)
{
    if (parseStreamAddress(url).kind != StreamAddressKind::Http)
        return {};
    if (url.find(".m3u8") != std::string::npos || transportMode == TransportMode::HlsPlaylist)
        return {true, false, "HLS"};
    if (isDashUrl(url) || transportMode == TransportMode::DashManifest)
        return {true, true, "DASH (audio only)"};
    if (transportMode == TransportMode::AudioOnly)
        return {true, false, "audio-only"};
    return {};
}

StreamChannelSource::StreamChannelSource(const StreamSourceRequest& r, const StreamChannelConfig& c)
    : request(r)
    , config(c)
    , shownUrl(escapeForLog(maskUrlPassword(r.streamUrl)))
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
    const StreamAddress address = parseStreamAddress(request.streamUrl);
    if (address.kind == StreamAddressKind::Invalid)
        return fail(address.error);

    std::unique_ptr<StreamChannelSource> source(new StreamChannelSource(request, config));
    StreamChannelSource* self = source.get();
    // The receiver goes before the source, so the callback never outlives what it notes.
    PcmCallback noted = [self, onPcm = std::move(onPcm)](const float* samples, std::uint32_t frames,
                                                         std::uint32_t channelCount) {
        self->lastAudioMs = platform::steadyMillis();
        onPcm(samples, frames, channelCount);
    };
    source->receiver = std::make_unique<VlcStreamReceiver>(request.channelId, std::move(noted),
                                                           config.receiverTimings, config.vlcOptions);
    const DecodingPath path = chooseDecodingPath(request.streamUrl, request.transportMode);
    if (path.urlMode ? !source->startUrlPath(path) : !source->startFifoPath())
        return fail((path.urlMode ? "Failed to start VLC stream receiver for: "
                                  : "Failed to start VLC stream receiver from FIFO for: ")
                    + maskUrlPassword(request.streamUrl));
    source->watchWorker.start([self] { self->watchLoop(); });
    return source;
}

bool StreamChannelSource::startUrlPath(const DecodingPath& path)
{
    if (!receiver->start(request.streamUrl, static_cast<std::uint32_t>(request.sampleRate),
                         static_cast<std::uint32_t>(request.channels)))
        return false;
    dash = path.dash;
    LOG_INFO(engineLogger(), "VLC Stream receiver started for " + path.label + " channel: " + logId);
    return true;
}

bool StreamChannelSource::startFifoPath()
{
    auto reader = std::make_shared<StreamReader>(request.channelId, request.streamUrl, config.readerTimings);
    reader->setTeeEnabled(request.teeEnabled);
    reader->start();
    if (!receiver->startFromFifo(&reader->mainFifo, static_cast<std::uint32_t>(request.sampleRate),
                                 static_cast<std::uint32_t>(request.channels), shownUrl)) {
        receiver->stop();
        reader->stop();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(transportMutex);
        transport = std::move(reader);
    }
    LOG_INFO(engineLogger(), "StreamReader and FIFO VLC audio started for channel: " + logId);
    return true;
}

StreamChannelSource::~StreamChannelSource()
{
    stopTransport();
    receiver.reset();
}

void StreamChannelSource::stopTransport()
{
    watchWorker.stop();
    if (const auto reader = this->reader())
        reader->stop();
}

void StreamChannelSource::stop()
{
    if (receiver)
        receiver->stop();
}

VideoState StreamChannelSource::videoState() const
{
    return receiver ? receiver->videoState() : VideoState::Undecided;
}

TransportMode StreamChannelSource::transportMode() const
{
    std::lock_guard<std::mutex> lock(transportMutex);
    return mode;
}

std::shared_ptr<StreamReader> StreamChannelSource::reader() const
{
    std::lock_guard<std::mutex> lock(transportMutex);
    return transport;
}

std::string StreamChannelSource::currentProblem() const
{
    if (const auto reader = this->reader()) {
        std::lock_guard<std::mutex> lock(reader->problemMutex);
        if (!reader->currentProblem.empty())
            return reader->currentProblem;
    }
    {
        std::lock_guard<std::mutex> lock(problemMutex);
        if (!watchProblem.empty())
            return watchProblem;
    }
    return receiver ? receiver->currentProblem() : std::string();
}

std::string StreamChannelSource::formatChange() const
{
    return receiver ? receiver->formatChange() : std::string();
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
        const VlcReceiverTimings& t = config.receiverTimings;
        const bool probed = isProbedStreamUrl(request.streamUrl);
        const long long limitSeconds = std::max<long long>(1, (t.noDecodedAudioAfter.count() + 500) / 1000);
        const auto problemText = [&](bool probing) {
            return "No audio from " + shownUrl + ": no audio decoded for " + std::to_string(limitSeconds) + " s"
                + (probing ? "; probing the stream again" : "");
        };
        // The window: since the last decoded block (or the start), with the bytes read then.
        std::int64_t windowStart = platform::steadyMillis();
        std::uint64_t windowBytes = receiver->fifoBytesRead();
        std::int64_t seenAudio = lastAudioMs;
        std::int64_t lastProbe = 0;
        bool shown = false;
        while (watchWorker.sleepFor(t.watchdogInterval)) {
            const std::int64_t now = platform::steadyMillis();
            const std::uint64_t bytes = receiver->fifoBytesRead();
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
            const auto reader = this->reader();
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
                const TransportMode probed =
                    probeStreamUrl(request.streamUrl, engineLogger(), config.probeTimeout, &probeInterrupter);
                const DecodingPath path = chooseDecodingPath(request.streamUrl, probed);
                if (!watchWorker.running())
                    return;
                if (path.urlMode && switchToUrlPath(path, probed)) {
                    // Watched anew on its new path.
                    shown = false;
                    windowStart = platform::steadyMillis();
                    seenAudio = lastAudioMs;
                    continue;
                }
            }
            // Still on the reader path: a server that keeps one connection open and sends
            // garbage may send audio on a new one. The next try after another window; the
            // bytes still count from the last audio, as libVLC may take none for a while.
            // A stream whose video track libVLC found is no garbage: its video log and
            // previews keep their connection.
            if (receiver->videoState() != VideoState::HasVideo)
                reader->reconnect();
            windowStart = platform::steadyMillis();
        }
    } catch (const std::exception& e) {
        LOG_ERROR(engineLogger(), "Channel " + logId + ": the decoding watch ended: " + escapeForLog(e.what()));
    } catch (...) {
        LOG_ERROR(engineLogger(), "Channel " + logId + ": the decoding watch ended with an unknown exception");
    }
}

bool StreamChannelSource::switchToUrlPath(const DecodingPath& path, TransportMode probed)
{
    LOG_WARNING(engineLogger(), "Channel " + logId + ": " + shownUrl + " is no transport stream after all; switching to "
                                    + path.label + " decoding of the address by libVLC");
    // The reader goes first: its FIFO closes, so libVLC's reads end.
    if (const auto old = reader())
        old->stop();
    receiver->stop();
    if (startUrlPath(path)) {
        {
            std::lock_guard<std::mutex> lock(transportMutex);
            transport.reset();
            mode = probed;
        }
        setWatchProblem({});
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(transportMutex);
        transport.reset();
    }
    if (!startFifoPath()) {
        setWatchProblem("Failed to start VLC stream receiver from FIFO for: " + shownUrl);
        LOG_ERROR(engineLogger(), "Failed to start VLC stream receiver for: " + shownUrl + " -- channel " + logId
                                      + " has no decoder until it is reopened");
        return false;
    }
    LOG_ERROR(engineLogger(), "Failed to start VLC stream receiver for: " + shownUrl + " -- channel " + logId
                                  + " stays on the transport-stream path");
    return false;
}

StreamSourceFactory makeStreamChannelFactory(StreamChannelConfig config)
{
    return [config](const StreamSourceRequest& request, StreamPcmCallback onPcm, std::string* error) {
        return std::unique_ptr<ChannelSource>(StreamChannelSource::create(request, std::move(onPcm), config, error));
    };
}
