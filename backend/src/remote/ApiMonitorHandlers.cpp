/*
 * Lets clients of the web port choose the audio engine's monitored channel and listen to a channel
 * live. One handler reads or sets the monitored channel as JSON. The other sends an endless
 * chunked answer of 16-bit stereo samples, with a WAV header in front unless raw data is asked
 * for; when its query names no channel, it takes the monitored one, read once at the start. Its
 * loop takes blocks from a listener registered with the engine, fills gaps with silence, and ends
 * when the client leaves, the sample rate changes or the program shuts down.
 */
#include "remote/ApiMonitorHandlers.h"

#include "core/LittleEndian.h"
#include "core/Log.h"
#include "core/ShuttingDown.h"
#include "core/TextUtil.h"
#include "core/WavFormat.h"
#include "engine/AudioEngine.h"
#include "remote/ApiFrame.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace {

using Poco::Net::HTTPResponse;

// Removes the listener when the answer ends, however it ends.
class MonitorListenerGuard {
public:
    // Keeps only a pointer to the engine, which must therefore outlive the guard.
    MonitorListenerGuard(AudioEngine& engine, std::uint64_t id)
        : engine(&engine)
        , listenerId(id)
    {
    }
    ~MonitorListenerGuard()
    {
        // An exception leaving a destructor would end the program, so it is swallowed.
        try {
            engine->removeMonitorListener(listenerId);
        } catch (...) {
        }
    }
    // A copy would remove the same listener a second time.
    MonitorListenerGuard(const MonitorListenerGuard&) = delete;
    MonitorListenerGuard& operator=(const MonitorListenerGuard&) = delete;

private:
    AudioEngine* engine;
    std::uint64_t listenerId;
};

// A header whose sizes are placeholders (0x7F000000 bytes of data): the stream has no end.
std::string wavHeader(int sampleRate)
{
    // Just below 2^31, so the size stays positive for a player that reads it as a signed 32-bit
    // number. At 48 kHz (192000 bytes a second) it announces about three hours.
    constexpr std::uint64_t placeholderDataBytes = 0x7F000000u;
    const WavFormat format = wavFormat(kWavFormatPcm, 2, static_cast<std::uint32_t>(sampleRate), 16);
    return buildWavHeader(format, placeholderDataBytes, placeholderDataBytes / format.blockAlign);
}

// The caller passes the same `bytes` for each block: its memory is kept between calls and grows
// only for a larger block.
void writeSamples(std::ostream& out, const std::vector<std::int16_t>& samples, std::vector<std::uint8_t>& bytes)
{
    // Two bytes a sample, low byte first on any machine: -2 is 0xFFFE and goes out as FE FF.
    bytes.resize(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        le::put16(bytes.data() + 2 * i, static_cast<std::uint16_t>(samples[i]));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// `bytes` of silence from one small block of zeros, so that a listener holds no half-second
// buffer of its own.
void writeSilence(std::ostream& out, std::size_t bytes)
{
    static const char zeros[4096] = {};
    while (bytes > 0 && out.good()) {
        // At 48 kHz the 96000 bytes go out as 23 full blocks (94208 bytes) and a last piece of
        // 1792.
        const std::size_t piece = std::min(bytes, sizeof zeros);
        out.write(zeros, static_cast<std::streamsize>(piece));
        bytes -= piece;
    }
}

} // namespace

ApiRecordingMonitorHandler::ApiRecordingMonitorHandler(const AppContext& context)
    : ctx(context)
{
}

void ApiRecordingMonitorHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                               Poco::Net::HTTPServerResponse& response)
{
    response.setContentType("application/json");
    if (!ctx.audioEngine)
        return sendJson(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, jsonError("Audio engine not available"));
    const std::string& method = request.getMethod();
    if (method == Poco::Net::HTTPRequest::HTTP_GET) {
        Poco::JSON::Object answer;
        answer.set("monitoredChannel", ctx.audioEngine->monitoredChannel());
        return sendJson(response, HTTPResponse::HTTP_OK, toJsonText(answer));
    }
    if (method != Poco::Net::HTTPRequest::HTTP_POST) {
        response.set("Allow", "GET, POST");
        return sendJson(response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, jsonError("Method not allowed"));
    }
    const Poco::JSON::Object::Ptr body = readJsonBody(request);
    // Only an absent member is "missing"; a null channelId becomes the empty text and gets the
    // second message.
    if (!body || !body->has("channelId"))
        return sendJson(response, HTTPResponse::HTTP_BAD_REQUEST, jsonError("Missing channelId"));
    const std::string channelId = memberText(*body, "channelId").value_or("");
    if (channelId.empty())
        return sendJson(response, HTTPResponse::HTTP_BAD_REQUEST, jsonError("channelId must be a non-empty string"));
    bool active = true;
    try {
        const Poco::Dynamic::Var value = body->get("active");
        // Texts are judged here: "", "0" and "false" in any case switch off, any other text
        // switches on, even "no". Numbers and booleans are converted below; an absent or null
        // member leaves the default, on.
        if (value.isString()) {
            const std::string text = lowerAscii(value.extract<std::string>());
            active = !(text.empty() || text == "0" || text == "false");
        } else if (!value.isEmpty()) {
            active = value.convert<bool>();
        }
    } catch (...) {
        active = true;
    }
    if (!ctx.audioEngine->setMonitoring(channelId, active))
        return sendJson(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, jsonError("Failed to set monitoring"));
    Poco::JSON::Object answer;
    // Asked of the engine again, so the answer shows the state after the change rather than the
    // requested one.
    answer.set("monitoredChannel", ctx.audioEngine->monitoredChannel());
    answer.set("ok", true);
    sendJson(response, HTTPResponse::HTTP_OK, toJsonText(answer));
}

ApiRecordingMonitorAudioHandler::ApiRecordingMonitorAudioHandler(const AppContext& context)
    : ctx(context)
{
}

void ApiRecordingMonitorAudioHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                                    Poco::Net::HTTPServerResponse& response)
{
    if (!ctx.audioEngine) {
        response.setStatusAndReason(HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
        response.setContentLength(0);
        response.send();
        return;
    }
    std::string channelId;
    bool raw = false;
    std::vector<std::pair<std::string, std::string>> query;
    std::string error;
    // An unreadable query is only logged: it leaves no parameters, so the request goes on with the
    // monitored channel and a WAV header.
    if (!readQueryList(request, query, error))
        LOG_WARNING(Poco::Logger::get("Api"),
                    "Bad query string on " + escapeForLog(request.getURI()) + ": " + escapeForLog(error));
    // The three names mean the same and the last in the query wins, which needs the ordered list:
    // "?ch=a&channel=b" plays b.
    for (const auto& [name, value] : query) {
        if (name == "ch" || name == "channel" || name == "channelId")
            channelId = value;
        else if (name == "raw")
            raw = value == "1" || value == "true";
    }
    if (channelId.empty())
        channelId = ctx.audioEngine->monitoredChannel();
    if (channelId.empty())
        return sendPlainText(response, HTTPResponse::HTTP_BAD_REQUEST, "Missing channel: pass ?ch=<channelId>");

    // The header carries the rate the channel runs at now; one that does not run yet is
    // taken as 48 kHz, and so is the silence.
    const int running = ctx.audioEngine->runningSampleRate(channelId);
    const int rate = running > 0 ? running : 48000;
    // Set before send(), the first write that a stalled client could block.
    limitStalledWrites(request);
    response.setStatusAndReason(HTTPResponse::HTTP_OK);
    response.setContentType(raw ? "application/octet-stream" : "audio/wav");
    // The length is unknown, so the body goes in chunks. After send() the status is out and a
    // later failure can only end the stream.
    response.setChunkedTransferEncoding(true);
    response.set("Cache-Control", "no-cache, no-store, must-revalidate");
    std::ostream& out = response.send();
    if (!raw) {
        out << wavHeader(rate);
        // The player gets the header at once instead of after the first wait for samples.
        out.flush();
    }

    // Registered with the rate written in the header, so that rateChanged() tells when the two no
    // longer agree.
    const std::shared_ptr<MonitorListener> listener = ctx.audioEngine->addMonitorListener(channelId, rate);
    MonitorListenerGuard guard(*ctx.audioEngine, listener->id());
    // Half a second is rate / 2 frames of 4 bytes, that is rate * 2: 96000 bytes at 48 kHz. It
    // equals the wait in take(), so silence is sent about as fast as it plays.
    const std::size_t silenceBytes = static_cast<std::size_t>(rate) * 2; // 0.5 s of 16-bit stereo

    std::vector<MonitorListener::Block> blocks;
    blocks.reserve(MonitorListener::maxBlocks);
    std::vector<std::uint8_t> bytes;
    try {
        // Tested once a round; with a wait of at most 500 ms a shutdown is noticed soon even on a
        // silent channel.
        while (out.good() && !shuttingDown.load()) {
            const std::size_t taken = listener->take(blocks, std::chrono::milliseconds(500));
            // Leaves before this round's blocks are written, because a header already sent cannot
            // announce a new rate; the client has to connect again.
            if (listener->rateChanged())
                break;
            // Besides keeping the player going, the silence is a write, and only a write shows
            // that the client has left.
            if (taken == 0)
                writeSilence(out, silenceBytes);
            for (const MonitorListener::Block& block : blocks)
                writeSamples(out, block, bytes);
            // Only after the samples are written, as the loop above still reads the blocks.
            listener->recycle(blocks);
            out.flush();
        }
    } catch (...) {
        // The client went away.
    }
}
