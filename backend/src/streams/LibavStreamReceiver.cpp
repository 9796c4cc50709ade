#include "streams/LibavStreamReceiver.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "platform/Libav.h"
#include "platform/SteadyClock.h"
#include "streams/LibavAudioDecoder.h"
#include "streams/StreamFifo.h"

#include <Poco/Exception.h>

#include <memory>

namespace {

constexpr int kReadBufferBytes = 16384;
// What the demuxer may read to recognise the bytes (plain audio behind an HTTP address),
// and to find a transport stream's programmes: a second of most radios.
constexpr std::int64_t kProbeBytes = 65536;
constexpr std::size_t kMaxGapsKept = 1024;
// How long one read of the reader's FIFO waits for bytes: the stop wakes it, and nothing else
// needs the decoder while no bytes come.
constexpr std::chrono::milliseconds kFifoWait{1000};

// A transport stream's ISO 639-2 code as libVLC shows it, for the common ones.
std::string languageName(const std::string& code)
{
    static const std::pair<const char*, const char*> names[] = {
        {"ger", "German"}, {"deu", "German"}, {"eng", "English"}, {"fre", "French"}, {"fra", "French"},
        {"ita", "Italian"}, {"spa", "Spanish"}, {"dut", "Dutch"}, {"nld", "Dutch"}, {"pol", "Polish"},
    };
    for (const auto& [three, name] : names)
        if (code == three)
            return name;
    return code;
}

std::string metadata(const platform::Libav& av, const AVDictionary* dictionary, const char* key)
{
    const AVDictionaryEntry* entry = av.av_dict_get(dictionary, key, nullptr, 0);
    return entry && entry->value ? entry->value : "";
}

} // namespace

// One open of the input: the demuxer on the FIFO, the chosen audio stream and its decoder.
class LibavStreamReceiver::Session {
public:
    explicit Session(LibavStreamReceiver& owner)
        : receiver(owner)
        , av(*owner.av)
    {
    }
    ~Session()
    {
        decoder.reset();
        if (input)
            av.avformat_close_input(&input);
        else if (pb)
            av.av_freep(&pb->buffer);
        if (pb)
            av.avio_context_free(&pb);
        av.av_packet_free(&packet);
    }

    // False with libav's reason when the bytes cannot be opened as a stream.
    bool open(std::string* error)
    {
        auto* buffer = static_cast<std::uint8_t*>(av.av_malloc(kReadBufferBytes));
        pb = buffer ? av.avio_alloc_context(buffer, kReadBufferBytes, 0, &receiver, &LibavStreamReceiver::readPacket,
                                            nullptr, nullptr)
                    : nullptr;
        packet = av.av_packet_alloc();
        input = av.avformat_alloc_context();
        if (!pb || !packet || !input) {
            if (!pb && buffer)
                av.av_free(buffer);
            *error = "out of memory";
            return false;
        }
        input->pb = pb;
        input->flags |= AVFMT_FLAG_CUSTOM_IO;
        input->probesize = kProbeBytes;
        input->interrupt_callback.callback = &LibavStreamReceiver::interrupted;
        input->interrupt_callback.opaque = &receiver;
        const AVInputFormat* forced =
            receiver.container == Container::TransportStream ? av.av_find_input_format("mpegts") : nullptr;
        // Only the bytes the reader hands over: a playlist or a concat list among them opens
        // nothing of its own.
        AVDictionary* options = nullptr;
        av.av_dict_set(&options, "protocol_whitelist", "none", 0);
        const int result = av.avformat_open_input(&input, nullptr, forced, &options);
        av.av_dict_free(&options);
        if (result < 0) {
            input = nullptr; // freed by the failed open; the buffer belongs to pb still
            *error = platform::libavErrorText(av, result);
            return false;
        }
        return true;
    }

    // The audio stream to decode among those known now (a transport stream announces its
    // streams as they come): a preferred one as soon as it is there, else the best; the
    // others are discarded unread. Logs each track once.
    void choose()
    {
        if (seenStreams == input->nb_streams)
            return;
        std::vector<AudioTrack> tracks;
        int firstAudio = -1;
        bool hasVideo = false;
        for (unsigned i = 0; i < input->nb_streams; ++i) {
            AVStream* stream = input->streams[i];
            const AVCodecParameters* p = stream->codecpar;
            hasVideo = hasVideo || p->codec_type == AVMEDIA_TYPE_VIDEO;
            stream->discard = AVDISCARD_ALL;
            if (p->codec_type != AVMEDIA_TYPE_AUDIO)
                continue;
            if (firstAudio < 0)
                firstAudio = static_cast<int>(i);
            const int id = stream->id > 0 ? stream->id : static_cast<int>(i) + 1;
            // Named as libVLC names tracks, so the same preference holds for both.
            std::string trackName = metadata(av, stream->metadata, "title");
            if (trackName.empty())
                trackName = "Track " + std::to_string(tracks.size() + 1);
            if (const std::string language = languageName(metadata(av, stream->metadata, "language")); !language.empty())
                trackName += " - [" + language + "]";
            tracks.push_back({id, trackName});
            if (i >= seenStreams)
                LOG_INFO(receiver.logger, "Audio track available: ID=" + std::to_string(id) + " ("
                                              + escapeForLog(trackName) + ")");
        }
        seenStreams = input->nb_streams;
        const VideoState now = hasVideo ? VideoState::HasVideo : VideoState::NoVideo;
        if (receiver.video.exchange(now) != now)
            LOG_INFO(receiver.logger, now == VideoState::HasVideo
                                          ? "Stream carries a video track -- video preview enabled"
                                          : "Stream carries audio only -- video preview suppressed");
        if (selected >= 0)
            input->streams[selected]->discard = AVDISCARD_DEFAULT;
        if (preferredChosen)
            return;
        int chosen = -1;
        if (const int preferred = preferredAudioTrack(tracks); preferred > 0) {
            for (unsigned i = 0; i < input->nb_streams; ++i) {
                const AVStream* stream = input->streams[i];
                if ((stream->id > 0 ? stream->id : static_cast<int>(i) + 1) == preferred
                    && stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
                    chosen = static_cast<int>(i);
            }
            preferredChosen = chosen >= 0;
            if (preferredChosen)
                LOG_INFO(receiver.logger, "Selected stereo audio track: " + std::to_string(preferred));
        }
        if (chosen < 0)
            chosen = selected >= 0 ? selected : firstAudio;
        if (chosen >= 0)
            input->streams[chosen]->discard = AVDISCARD_DEFAULT;
        if (chosen == selected || chosen < 0)
            return;
        if (decoder)
            decoder->finish();
        receiver.gathered.handOver(); // the next decoder counts its gaps from what was handed over
        selected = chosen;
        decoder = std::make_unique<LibavAudioDecoder>(av, receiver.format, [this](const float* s, std::uint32_t f,
                                                                                   std::uint32_t c) {
            receiver.noteBlock(f);
            receiver.gathered.add(s, f, c);
        });
        decoder->countFramesFrom(receiver.framesOut);
        const AVStream* stream = input->streams[chosen];
        std::string why;
        if (!decoder->open(stream->codecpar, stream->time_base.num, stream->time_base.den, &why)) {
            LOG_WARNING(receiver.logger, "Cannot decode audio track " + std::to_string(stream->id) + ": "
                                             + escapeForLog(why));
            decoder.reset();
        }
    }

    // Reads and decodes until the input ends (a stop, a closed FIFO, a stall).
    void decodeAll()
    {
        choose();
        while (receiver.worker.running()) {
            const int result = av.av_read_frame(input, packet);
            if (result < 0)
                break;
            if (input->nb_streams != seenStreams)
                choose();
            if (packet->stream_index == selected && decoder) {
                // The first packet of a new connection's bytes: the stream begins anew here.
                bool restart = false;
                while (!receiver.connectionStarts.empty() && packet->pos >= 0
                       && static_cast<std::uint64_t>(packet->pos) >= receiver.connectionStarts.front()) {
                    receiver.connectionStarts.pop_front();
                    restart = true;
                }
                if (restart) {
                    receiver.gathered.handOver();
                    receiver.restartBegins();
                }
                const double before = decoder->decodedSeconds();
                const unsigned bad = decoder->decode(packet);
                std::vector<StreamGap> found = decoder->takeGaps();
                if (!found.empty())
                    receiver.gathered.handOver(); // the gaps lie at or before its end
                receiver.settleGaps(found);
                std::lock_guard<std::mutex> lock(receiver.statsMutex);
                receiver.rate.decoded(decoder->decodedSeconds() - before);
                // A new format is a new encoder: the pause before its first frame is the
                // switch, no slow delivery.
                if (const std::uint64_t changes = receiver.format.changes(); changes != formatChanges) {
                    formatChanges = changes;
                    receiver.rate.restart();
                }
                if (bad > 0)
                    receiver.badFrames.add(bad, platform::steadyMillis());
            }
            av.av_packet_unref(packet);
        }
        if (decoder)
            decoder->finish();
        receiver.gathered.handOver();
    }

private:
    LibavStreamReceiver& receiver;
    const platform::Libav& av;
    AVIOContext* pb = nullptr;
    AVFormatContext* input = nullptr;
    AVPacket* packet = nullptr;
    std::unique_ptr<LibavAudioDecoder> decoder;
    int selected = -1;
    unsigned seenStreams = 0;
    bool preferredChosen = false;
    std::uint64_t formatChanges = 0;
};

LibavStreamReceiver::LibavStreamReceiver(std::string receiverName, PcmCallback audio, StreamReceiverTimings t)
    : name(std::move(receiverName))
    , callback(std::move(audio))
    , timings(t)
    , logger(Poco::Logger::get("VlcStreamReceiver." + name))
    , format(logger)
    , gathered([this](const float* samples, std::uint32_t frames, std::uint32_t channels) {
        callback(samples, frames, channels);
        framesOut += frames;
    })
{
}

LibavStreamReceiver::~LibavStreamReceiver()
{
    stop();
}

bool LibavStreamReceiver::start(StreamFifo* source, std::uint32_t sampleRate, std::uint32_t channels,
                                const std::string& shownSource, Container kind, bool countLostPackets,
                                std::string* error)
{
    stop();
    std::string why = "source FIFO is null";
    if (source)
        av = platform::libav(&why);
    if (!source || !av) {
        LOG_ERROR(logger, "Cannot start stream receiver: " + escapeForLog(why));
        if (error)
            *error = why;
        return false;
    }
    fifo = source;
    sourceName = shownSource;
    container = kind;
    checkContinuity = countLostPackets;
    continuity = TsContinuity();
    format.begin(sampleRate == 0 ? 48000 : sampleRate, channels == 0 ? 2 : channels);
    gathered.begin(format.channelRate() / 10);
    video = VideoState::Undecided;
    reopened = false;
    {
        std::lock_guard<std::mutex> lock(statsMutex);
        problem.clear();
        lostPackets.clear();
        badFrames.clear();
        rate.restart();
        gaps.clear();
    }
    arrival.begin(static_cast<int>(format.channelRate()), platform::steadyMillis());
    restartPending = false;
    worker.setWake([this] {
        if (StreamFifo* waiting = fifo)
            waiting->wakeReader();
    });
    worker.start([this] { run(); });
    LOG_INFO(logger, "Stream receiver started from FIFO (" + std::to_string(format.channelRate()) + " Hz, "
                         + std::to_string(format.channelCount()) + " ch)");
    return true;
}

void LibavStreamReceiver::stop()
{
    worker.stop(); // wakes the FIFO read
    fifo = nullptr;
    try {
        LOG_INFO(logger, "Stream receiver stopped");
    } catch (...) {
    }
}

std::string LibavStreamReceiver::currentProblem() const
{
    std::lock_guard<std::mutex> lock(statsMutex);
    return problem;
}

void LibavStreamReceiver::setProblem(const std::string& text)
{
    std::lock_guard<std::mutex> lock(statsMutex);
    problem = text;
}

StreamLoss LibavStreamReceiver::lossInLastMinute() const
{
    const std::int64_t now = platform::steadyMillis();
    std::lock_guard<std::mutex> lock(statsMutex);
    return {lostPackets.total(now), badFrames.total(now)};
}

std::optional<int> LibavStreamReceiver::slowDeliveryPercent() const
{
    std::lock_guard<std::mutex> lock(statsMutex);
    return rate.slowPercent();
}

std::vector<StreamGap> LibavStreamReceiver::takeGaps()
{
    std::lock_guard<std::mutex> lock(statsMutex);
    std::vector<StreamGap> taken;
    taken.swap(gaps);
    return taken;
}

void LibavStreamReceiver::run()
{
    try {
        while (worker.running()) {
            lastAudioMs = platform::steadyMillis();
            bytesAtAudio = fifoBytes;
            audioStarted = false;
            stallSeen = false;
            sessionBytes = 0;
            connectionStarts.clear();
            Session session(*this);
            std::string why;
            if (!session.open(&why)) {
                if (worker.running() && !fifo->closed)
                    setProblem("No audio from " + sourceName + ": the stream cannot be read (" + escapeForLog(why)
                               + "), retrying");
            } else {
                session.decodeAll();
            }
            if (!worker.running())
                break;
            if (stallSeen) {
                setProblem("No audio from " + sourceName
                           + ": nothing decodes in what the source sends, opening the stream afresh");
                LOG_WARNING(logger, "Audio decoding stalled, opening the stream afresh");
            }
            reopened = true;
            {
                std::lock_guard<std::mutex> lock(statsMutex);
                rate.restart();
            }
            if (audioStarted)
                restartBegins();
            // A closed FIFO gives nothing until the reader starts again: wait, never spin.
            while (fifo->closed && worker.sleepFor(timings.reconnectPause)) {
            }
            worker.sleepFor(timings.reconnectPause);
        }
    } catch (const std::exception& e) {
        LOG_FATAL(logger, "Stream decoding thread aborted: " + escapeForLog(exceptionText(e)));
    } catch (...) {
        LOG_FATAL(logger, "Stream decoding thread aborted with an unknown exception");
    }
}

void LibavStreamReceiver::restartBegins()
{
    if (!restartPending)
        restartAt = framesOut.load();
    restartPending = true;
}

// The gaps of one packet, and a restart once audio came after it, with the lengths the
// audio's arrival gives them.
void LibavStreamReceiver::settleGaps(std::vector<StreamGap>& found)
{
    if (restartPending && framesOut.load() + gathered.pendingFrames() > restartAt) {
        found.insert(found.begin(), StreamGap{StreamGap::Kind::Restart, restartAt, 0});
        restartPending = false;
    }
    if (found.empty())
        return;
    arrival.settle(found, arrival.takePause());
    std::lock_guard<std::mutex> lock(statsMutex);
    for (const StreamGap& gap : found)
        if (gaps.size() < kMaxGapsKept)
            gaps.push_back(gap);
}

void LibavStreamReceiver::noteBlock(std::uint32_t frames)
{
    lastAudioMs = platform::steadyMillis();
    arrival.decoded(frames, lastAudioMs);
    bytesAtAudio = fifoBytes;
    if (audioStarted)
        return;
    audioStarted = true;
    setProblem({});
    LOG_INFO(logger, "Audio extracted and streaming from: " + sourceName + " (chunk frames: " + std::to_string(frames)
                         + ")");
    if (reopened)
        LOG_INFO(logger, "Stream cleanly reconnected and playback started");
}

bool LibavStreamReceiver::stallReached(bool bytesSinceAudio, bool audioStarted, std::int64_t silentMs,
                                       const StreamReceiverTimings& t)
{
    if (!bytesSinceAudio)
        return false; // nothing came: a silent source is the reader's to report
    return silentMs > (audioStarted ? t.fifoStallAfterAudio : t.fifoStallBeforeAudio).count();
}

int LibavStreamReceiver::readInput(std::uint8_t* buffer, int size)
{
    StreamFifo* source = fifo;
    while (source && worker.running()) {
        const std::int64_t now = platform::steadyMillis();
        if (stallReached(fifoBytes != bytesAtAudio, audioStarted, now - lastAudioMs, timings)) {
            stallSeen = true;
            return AVERROR_EOF;
        }
        if (source->bufferedBytes() == 0) {
            // Nothing more decodes until bytes come: what was decoded goes on now.
            gathered.handOver();
            std::lock_guard<std::mutex> lock(statsMutex);
            rate.caughtUp(now);
        }
        bool beginsAnew = false;
        // A long wait: a wait that ends without bytes costs a wake-up, and the stop wakes it.
        const std::uint64_t n = source->read(buffer, static_cast<std::uint64_t>(size), &beginsAnew, kFifoWait);
        if (n > 0) {
            // The first bytes of an opening are a new start of their own.
            if (beginsAnew && sessionBytes > 0)
                connectionStarts.push_back(sessionBytes);
            sessionBytes += n;
            fifoBytes += n;
            if (const std::uint64_t lost = checkContinuity ? continuity.feed(buffer, n) : 0; lost > 0) {
                std::lock_guard<std::mutex> lock(statsMutex);
                lostPackets.add(lost, platform::steadyMillis());
            }
            return static_cast<int>(n);
        }
        if (source->closed)
            break;
    }
    return AVERROR_EOF;
}

int LibavStreamReceiver::readPacket(void* self, std::uint8_t* buffer, int size)
{
    try {
        return static_cast<LibavStreamReceiver*>(self)->readInput(buffer, size);
    } catch (...) {
        return AVERROR_EOF; // nothing may leave libav's call
    }
}

int LibavStreamReceiver::interrupted(void* self)
{
    return static_cast<LibavStreamReceiver*>(self)->worker.running() ? 0 : 1;
}
