/*
 * Stands in for the engine's stream sources and lets a test steer them by channel id. The factory
 * registers a Live record for each source it creates; the setters change that record, and the
 * source's own queries look it up again. One mutex guards the records, the settings for later
 * creations and the logs. A decoder stop removes the record, while a transport stop leaves it.
 */
#include "kit/EngineFakeStreams.h"

#include "streams/StreamAddress.h"
#include "streams/StreamReader.h"

#include <stdexcept>

// The engine's side of a fake source. It keeps its channel id rather than its record, so after the
// decoder stop it answers Undecided and an empty problem. Its shared pointer keeps the owner alive
// as long as the source exists.
class EngineFakeStreams::Source : public ChannelSource {
public:
    Source(std::shared_ptr<EngineFakeStreams> owner, const StreamSourceRequest& request, bool dash,
           const std::string& readerUrl)
        : owner(std::move(owner))
        , channelId(request.channelId)
        , dash(dash)
    {
        if (readerUrl.empty())
            return;
        transport = std::make_shared<StreamReader>(channelId, parseStreamAddress(readerUrl));
        // Set before start(), so the reader begins with the tee setting of the request.
        transport->setTeeEnabled(request.teeEnabled);
        transport->start();
    }

    void stopTransport() override
    {
        // The real reader stops first, because noteStop() throws when stops are set to fail.
        if (transport)
            transport->stop();
        owner->noteStop(channelId, "transport", false);
    }
    std::shared_ptr<StreamReader> reader() const override { return transport; }
    void stop() override { owner->noteStop(channelId, "decoder", true); }
    bool isDash() const override { return dash; }
    VideoState videoState() const override
    {
        std::lock_guard<std::mutex> lock(owner->mutex);
        auto it = owner->sources.find(channelId);
        return it == owner->sources.end() ? VideoState::Undecided : it->second->videoState;
    }
    std::string currentProblem() const override
    {
        std::lock_guard<std::mutex> lock(owner->mutex);
        auto it = owner->sources.find(channelId);
        return it == owner->sources.end() ? std::string() : it->second->problem;
    }

private:
    std::shared_ptr<EngineFakeStreams> owner;
    std::string channelId;
    bool dash;
    std::shared_ptr<StreamReader> transport;
};

std::shared_ptr<EngineFakeStreams> EngineFakeStreams::create()
{
    return std::shared_ptr<EngineFakeStreams>(new EngineFakeStreams());
}

StreamSourceFactory EngineFakeStreams::factory()
{
    // The factory may outlive the test's own pointer, so it holds a shared one. shared_from_this()
    // needs an object already owned by a shared_ptr, which create() provides.
    std::shared_ptr<EngineFakeStreams> self = shared_from_this();
    return [self](const StreamSourceRequest& request, StreamPcmCallback onPcm,
                  std::string* error) -> std::unique_ptr<ChannelSource> {
        std::lock_guard<std::mutex> lock(self->mutex);
        // Recorded before the failure check, so refused creations show up in requests() too.
        self->asked.push_back(request);
        if (!self->failure.empty()) {
            if (error)
                *error = self->failure;
            return nullptr;
        }
        auto l = std::make_shared<Live>();
        l->onPcm = std::move(onPcm);
        l->problemChanged = request.problemChanged;
        // There is one record per channel id: a second source for the same id replaces it, and the
        // queries of both then read the new one.
        self->sources[request.channelId] = l;
        auto source = std::make_unique<Source>(self, request, self->dash, self->readerUrl);
        l->source = source.get();
        return source;
    };
}

void EngineFakeStreams::failCreation(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    failure = text;
}

void EngineFakeStreams::failStops(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    stopFailure = text;
}

void EngineFakeStreams::setDash(bool d)
{
    std::lock_guard<std::mutex> lock(mutex);
    dash = d;
}

void EngineFakeStreams::setReaderUrl(const std::string& url)
{
    std::lock_guard<std::mutex> lock(mutex);
    readerUrl = url;
}

// Changes the text without calling the channel, which sees it when it next asks; an unknown
// channel is ignored.
void EngineFakeStreams::setProblem(const std::string& channelId, const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = sources.find(channelId);
    if (it != sources.end())
        it->second->problem = text;
}

bool EngineFakeStreams::tellProblem(const std::string& channelId, const std::string& text)
{
    std::shared_ptr<Live> live;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = sources.find(channelId);
        if (it == sources.end())
            return false;
        live = it->second;
        // Stored before the callback runs, so the channel reads the new text. True is returned
        // even if the request carried no callback.
        live->problem = text;
    }
    // Outside the lock: the channel reads the problem back through the source.
    if (live->problemChanged)
        live->problemChanged(*live->source);
    return true;
}

void EngineFakeStreams::setVideoState(const std::string& channelId, VideoState state)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = sources.find(channelId);
    if (it != sources.end())
        it->second->videoState = state;
}

// The callback runs under the mutex, so a decoder stop waits for the block to finish and no block
// follows once the record is gone. The callback must therefore not ask the source for its problem
// or video state, which would lock the same mutex again. 480 frames of 2 channels make a block of
// 960 samples.
bool EngineFakeStreams::deliver(const std::string& channelId, unsigned frames, unsigned channels, float value)
{
    const std::vector<float> block(static_cast<std::size_t>(frames) * channels, value);
    std::lock_guard<std::mutex> lock(mutex);
    auto it = sources.find(channelId);
    if (it == sources.end() || !it->second->onPcm)
        return false;
    it->second->onPcm(block.data(), frames, channels);
    return true;
}

std::vector<StreamSourceRequest> EngineFakeStreams::requests() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return asked;
}

// Still true between the transport stop and the decoder stop.
bool EngineFakeStreams::isLive(const std::string& channelId) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return sources.count(channelId) > 0;
}

std::vector<std::string> EngineFakeStreams::stops() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return stopLog;
}

// Logs the stop, as in "ch1:transport", and drops the record before it may throw. A stop made to
// fail is thus still listed, and a failed decoder stop still ends the source.
void EngineFakeStreams::noteStop(const std::string& channelId, const std::string& what, bool decoderEnds)
{
    std::lock_guard<std::mutex> lock(mutex);
    stopLog.push_back(channelId + ":" + what);
    if (decoderEnds)
        sources.erase(channelId);
    if (!stopFailure.empty())
        throw std::runtime_error(stopFailure);
}
