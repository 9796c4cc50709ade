// Sound-card channels: the device lists and the open through SoundCardSource, and the
// hand-over of every channel's blocks from its source's thread to the queue.
#include "engine/AudioEngine.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "engine/ChannelRecorder.h"
#include "engine/PulseAudioBackend.h"
#include "engine/SoundCardSource.h"

#include <algorithm>

std::vector<AudioDeviceInfo> AudioEngine::listInputDevices()
{
    return SoundCardSource::listDevices(seams.audioBackend, true);
}

std::vector<AudioDeviceInfo> AudioEngine::listOutputDevices()
{
    return SoundCardSource::listDevices(seams.audioBackend, false);
}

// The source's refusals of the configuration throw; the frame turns them into the channel's
// open error.
bool AudioEngine::openSoundCardLocked(const RecorderPtr& rec, std::string* error)
{
    const SoundCardSource::Request request{rec->channelId,  rec->deviceName,
                                           rec->channels,   rec->sampleRate,
                                           rec->running,    seams.clock->nowTicks(),
                                           seams.timings.soundcardRestartInterval};
    ChannelRecorder* raw = rec.get();
    const auto onBlock = [this, raw](const float* samples, unsigned frames) {
        queueBlock(*raw, samples, frames, raw->channels.load());
    };
    std::unique_ptr<SoundCardSource> card = SoundCardSource::open(request, seams.audioBackend, onBlock, error);
    if (!card)
        return false;
    SoundCardSource& started = *card;
    rec->source = std::move(card);
    // Buffers for the first blocks, so that not even they allocate on the audio thread: as
    // large as the largest block either back end hands on (RtAudio's buffer, or the native
    // client's fragment).
    const auto fragmentFrames = static_cast<std::size_t>(rec->sampleRate)
        * static_cast<std::size_t>(PulseAudioBackend::fragment.count()) / 1000;
    const std::size_t blockFrames = std::max(2 * static_cast<std::size_t>(CaptureParams{}.bufferFrames), fragmentFrames);
    rec->blocks.prefill(8, blockFrames * static_cast<std::size_t>(rec->channels));
    // The writer thread runs before the first block can arrive.
    startWriterThread(rec);
    return started.start(error);
}

// On the source's own thread (the audio library's capture thread, a decoder's thread): one
// copy into a pooled buffer, never an allocation once the pool has grown, never a wait for
// the writer. A full queue refuses or drops by the channel's policy.
void AudioEngine::queueBlock(ChannelRecorder& rec, const float* samples, std::size_t frames, int channelCount)
{
    try {
        const std::size_t count = frames * static_cast<std::size_t>(std::max(channelCount, 0));
        if (!samples || count == 0 || !rec.running)
            return;
        const auto pushed = rec.blocks.push(samples, count);
        if (pushed == BlockQueue<float>::Pushed::Refused || pushed == BlockQueue<float>::Pushed::DroppedOldest) {
            ++rec.droppedChunks;
            noteDroppedBlock(rec);
        }
        tapBlock(rec, samples, frames, channelCount);
    } catch (...) {
        // Nothing may leave the source's thread.
    }
}

// At most one warning per interval and channel; the exchange lets one of several racing
// callbacks log.
void AudioEngine::noteDroppedBlock(ChannelRecorder& rec)
{
    const std::int64_t now = seams.clock->nowTicks();
    const std::int64_t interval = ticksOf(seams.timings.dropWarningInterval.count());
    std::int64_t last = rec.lastDropWarning.load();
    if ((now < last || now - last >= interval) && rec.lastDropWarning.compare_exchange_strong(last, now))
        LOG_WARNING(logger, "Channel " + escapeForLog(rec.channelId) + ": writer cannot keep up, dropped "
                                + std::to_string(rec.droppedChunks.load())
                                + " audio chunk(s) so far -- recorded audio has gaps");
}
