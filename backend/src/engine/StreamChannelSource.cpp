#include "engine/StreamChannelSource.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "engine/StreamProbe.h"
#include "streams/StreamAddress.h"
#include "streams/StreamReader.h"
#include "streams/VlcStreamReceiver.h"

DecodingPath chooseDecodingPath(const std::string& url, int transportMode)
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

std::unique_ptr<StreamChannelSource> StreamChannelSource::create(const StreamSourceRequest& request,
                                                                 PcmCallback onPcm, const StreamChannelConfig& config,
                                                                 std::string* error)
{
    Poco::Logger& logger = Poco::Logger::get("AudioEngine");
    const auto fail = [error](const std::string& text) {
        if (error)
            *error = text;
        return nullptr;
    };
    const StreamAddress address = parseStreamAddress(request.streamUrl);
    if (address.kind == StreamAddressKind::Invalid)
        return fail(address.error);

    const std::string shownUrl = maskUrlPassword(request.streamUrl);
    const std::string logId = escapeForLog(request.channelId);
    const auto rate = static_cast<std::uint32_t>(request.sampleRate);
    const auto channels = static_cast<std::uint32_t>(request.channels);
    std::unique_ptr<StreamChannelSource> source(new StreamChannelSource);
    source->receiver = std::make_unique<VlcStreamReceiver>(request.channelId, std::move(onPcm),
                                                           config.receiverTimings, config.vlcOptions);
    const DecodingPath path = chooseDecodingPath(request.streamUrl, request.transportMode);
    source->dash = path.dash;
    if (path.urlMode) {
        if (!source->receiver->start(request.streamUrl, rate, channels))
            return fail("Failed to start VLC stream receiver for: " + shownUrl);
        LOG_INFO(logger, "VLC Stream receiver started for " + path.label + " channel: " + logId);
        return source;
    }

    source->transport = std::make_shared<StreamReader>(request.channelId, request.streamUrl, config.readerTimings);
    source->transport->setTeeEnabled(request.teeEnabled);
    source->transport->start();
    if (!source->receiver->startFromFifo(&source->transport->mainFifo, rate, channels)) {
        source->receiver.reset();
        source->transport->stop();
        source->transport.reset();
        return fail("Failed to start VLC stream receiver from FIFO for: " + shownUrl);
    }
    LOG_INFO(logger, "StreamReader and FIFO VLC audio started for channel: " + logId);
    return source;
}

StreamChannelSource::~StreamChannelSource()
{
    receiver.reset();
    if (transport)
        transport->stop();
}

void StreamChannelSource::stopTransport()
{
    if (transport)
        transport->stop();
}

void StreamChannelSource::stop()
{
    if (receiver)
        receiver->stop();
}

int StreamChannelSource::videoState() const
{
    return receiver ? receiver->videoState() : -1;
}

std::string StreamChannelSource::currentProblem() const
{
    if (!transport)
        return {};
    std::lock_guard<std::mutex> lock(transport->problemMutex);
    return transport->currentProblem;
}

StreamSourceFactory makeStreamChannelFactory(StreamChannelConfig config)
{
    return [config](const StreamSourceRequest& request, StreamPcmCallback onPcm, std::string* error) {
        return std::unique_ptr<StreamSource>(StreamChannelSource::create(request, std::move(onPcm), config, error));
    };
}
