/*
 * Runs one thread per recorder that keeps a channel's video in a file while it is wanted. Each
 * pass of the loop takes a fresh Route and picks one input: the shared reader's tee, an HLS feed
 * or a direct connection, all writing through the same file object. The feeds get wanted() as a
 * callback, so they can ask for themselves whether to go on. Stopping clears the running flag,
 * wakes the waits, interrupts pending network reads and then joins.
 */
#include "engine/VideoRecorder.h"

#include "core/Log.h"
#include "core/SettingsStore.h"
#include "core/TextUtil.h"
#include "streams/HlsVideoFeed.h"
#include "streams/StreamReader.h"

namespace {

Poco::Logger& logger()
{
    return Poco::Logger::get("AudioEngine");
}

} // namespace

// The bare names clock and channel mean the parameters, which are empty after the moves, so file
// is built from this->clock and this->channel. Both members must therefore be declared before
// file.
VideoRecorder::VideoRecorder(SettingsStore& settings, std::shared_ptr<const Clock> clock, Channel channel,
                             const std::atomic<bool>& recording, const std::atomic<bool>& shutdownStarted)
    : settings(settings)
    , clock(std::move(clock))
    , channel(std::move(channel))
    , recording(recording)
    , shutdownStarted(shutdownStarted)
    , file(settings, *this->clock, this->channel.channelId)
    , direct(feeds, file)
{
    feeds.channelId = this->channel.channelId;
    feeds.streamUrl = this->channel.streamUrl;
    feeds.wanted = [this] { return wanted(); };
    feeds.interrupter = &interrupter;
}

VideoRecorder::~VideoRecorder()
{
    stop();
}

void VideoRecorder::start()
{
    if (thread.joinable())
        return;
    // Clears the interruption left by an earlier stop, before the new thread can open a
    // connection.
    interrupter.reset();
    running = true;
    thread = std::thread([this] { run(); });
}

void VideoRecorder::wake()
{
    std::lock_guard lock(videoMutex);
    videoCv.notify_all();
}

void VideoRecorder::stop()
{
    {
        // Changing the flag under the mutex keeps the notification from falling between idle's
        // test of its condition and its wait.
        std::lock_guard lock(videoMutex);
        running = false;
        videoCv.notify_all();
    }
    // Comes after running is cleared: a feed woken earlier would still find itself wanted and
    // could connect again, leaving the join to wait.
    interrupter.interrupt();
    if (thread.joinable())
        thread.join();
}

VideoRecorder::Route VideoRecorder::route() const
{
    return channel.route ? channel.route() : Route{};
}

bool VideoRecorder::wanted() const
{
    return wanted(route());
}

bool VideoRecorder::wanted(const Route& now) const
{
    // Audio-only streams and DASH manifests have no transport stream to keep: their bytes
    // would be audio in a .ts file.
    return running && !shutdownStarted && recording && !now.isDash && !now.audioOnly &&
           settings.channelConfig(channel.channelId).logVideo;
}

void VideoRecorder::run()
{
    try {
        LOG_INFO(logger(), "Video stream recorder thread started for channel " + channel.channelId);
        loop();
        file.stop();
        // Nobody drains the tee once this thread ends.
        if (const auto reader = route().reader)
            reader->setTeeEnabled(false);
        LOG_INFO(logger(), "Video stream recorder thread stopped for channel " + channel.channelId);
    } catch (const std::exception& e) {
        LOG_FATAL(logger(), "Video writer thread for channel " + channel.channelId + " aborted: " +
                                escapeForLog(exceptionText(e)));
    } catch (...) {
        LOG_FATAL(logger(), "Video writer thread for channel " + channel.channelId +
                                " aborted with an unknown exception");
    }
}

void VideoRecorder::loop()
{
    while (running && !shutdownStarted) {
        // One snapshot serves the whole pass, so the test and the choice of input cannot see two
        // different routes.
        const Route now = route();
        if (!wanted(now)) {
            file.stop();
            if (now.reader)
                now.reader->setTeeEnabled(false);
            idle();
        } else if (now.reader) {
            // Tried before the address, so a stream the engine already reads is not opened a
            // second time.
            teePass(*now.reader);
        } else if (channel.streamUrl.empty()) {
            feeds.pause(std::chrono::milliseconds(500));
        } else if (channel.streamUrl.find(".m3u8") != std::string::npos || now.hlsPlaylist) {
            HlsVideoFeed(feeds, file).run();
        } else {
            direct.connect();
        }
    }
}

void VideoRecorder::idle()
{
    std::unique_lock lock(videoMutex);
    // The two-second limit catches changes that come without a wake, such as a setting. The
    // condition runs with videoMutex held, so the route callback must not call wake or stop.
    videoCv.wait_for(lock, std::chrono::seconds(2), [this] { return !running || shutdownStarted || wanted(); });
}

void VideoRecorder::teePass(StreamReader& reader)
{
    if (!reader.teeEnabled())
        reader.setTeeEnabled(true);
    // Handles at most one chunk per call, so the loop checks the route and wanted() again between
    // chunks.
    const StreamChunk chunk = reader.teeFifo().popChunk(200);
    if (!chunk || chunk->empty()) {
        // A stopped reader's FIFO answers at once: wait for the source to replace it or for
        // the channel's stop rather than spin.
        if (!reader.isRunning())
            feeds.pause(std::chrono::milliseconds(100));
        return;
    }
    if (!file.writeBlock(reinterpret_cast<const char*>(chunk->data()), chunk->size(), VideoFeedKind::Tee))
        feeds.pause(std::chrono::seconds(1)); // this chunk is lost; the next one tries again
}
