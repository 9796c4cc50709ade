#pragma once
#include "engine/ChannelSource.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Stream sources for engine tests, behind the engine's StreamSourceFactory. Each source the
// engine creates is registered under its channel id until the engine stops it; the test
// delivers decoded blocks into it, sets its problem text and video state, or makes the next
// creations fail. Every operation may be called from any thread.
class EngineFakeStreams : public std::enable_shared_from_this<EngineFakeStreams> {
public:
    static std::shared_ptr<EngineFakeStreams> create();

    StreamSourceFactory factory();

    // Creations fail with this text from now on; an empty text lets them succeed again.
    void failCreation(const std::string& text);
    // The sources' stops throw this text from now on; an empty text lets them succeed.
    void failStops(const std::string& text);
    // Sources created from now on report a DASH address.
    void setDash(bool dash);
    // Sources created from now on carry a real stream reader on `url` (started with the
    // source, stopped by its transport stop), so the video tee has bytes; empty: none.
    void setReaderUrl(const std::string& url);
    // Read by the engine through currentProblem / videoState of the channel's live source.
    void setProblem(const std::string& channelId, const std::string& text);
    // Sets the problem and tells the channel at once, as a stream source does when its
    // problem changes between two of the writer's polls. False when the channel has no live
    // source.
    bool tellProblem(const std::string& channelId, const std::string& text);
    void setVideoState(const std::string& channelId, VideoState state);

    // One block of `frames` frames of `channels` channels, every sample `value`, through
    // the live source's callback. False when the channel has no live source.
    bool deliver(const std::string& channelId, unsigned frames, unsigned channels, float value);

    std::vector<StreamSourceRequest> requests() const; // every creation asked for, in order
    bool isLive(const std::string& channelId) const;
    // Each stop called by the engine, as "<channel>:transport" or "<channel>:decoder".
    std::vector<std::string> stops() const;

private:
    class Source;
    friend class Source;
    struct Live {
        StreamPcmCallback onPcm;
        std::function<void(const ChannelSource&)> problemChanged;
        const ChannelSource* source = nullptr;
        std::string problem;
        VideoState videoState = VideoState::Undecided;
    };

    EngineFakeStreams() = default;
    void noteStop(const std::string& channelId, const std::string& what, bool decoderEnds);

    mutable std::mutex mutex; // everything below; the callback is called under it
    std::string failure;
    std::string stopFailure;
    bool dash = false;
    std::string readerUrl;
    std::map<std::string, std::shared_ptr<Live>> sources;
    std::vector<StreamSourceRequest> asked;
    std::vector<std::string> stopLog;
};
