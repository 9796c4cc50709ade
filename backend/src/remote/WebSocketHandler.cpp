/*
 * Serves a JSON control protocol for recordings over WebSocket. A request passes through
 * handleRequest in a fixed order: Origin and token, a place in the total count, a place in its
 * address's share, the handshake, then the session loop. Before the handshake a refusal is a plain
 * HTTP status; afterwards the reason can only travel in a close frame. The loop joins fragments
 * and hands whole messages to reply, which parses them and lets carryOut drive the engine.
 * Handlers run on separate threads and meet in the WsControlShared that their factory holds.
 */
#include "remote/WebSocketHandler.h"

#include "core/Log.h"
#include "core/SettingsStore.h"
#include "core/ShuttingDown.h"
#include "core/TextUtil.h"
#include "engine/AudioEngine.h"
#include "remote/ApiFrame.h"
#include "remote/LocalRequestPolicy.h"
#include "remote/WsSessionSlot.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/URI.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

using Poco::JSON::Object;
using Poco::Net::HTTPResponse;
using Poco::Net::WebSocket;

namespace {

// A frame's payload takes at most this many bytes of the receive buffer; one more is the
// terminating NUL.
constexpr int kMaxPayload = 2047;
// The shortest stored token that opens a session.
constexpr std::size_t kMinTokenLength = 16;

// The final-fragment flag as a plain number, to be or-ed with an opcode.
constexpr int kFinal = WebSocket::FRAME_FLAG_FIN;

// The token of the upgrade request: the first query parameter named exactly "token".
std::string requestToken(const Poco::Net::HTTPServerRequest& request, Poco::Logger& logger)
{
    // The values come back percent-decoded, so the comparison later sees the token as it was
    // entered. An address that cannot be parsed ends like a missing parameter, with an empty
    // token; it is left to admitted to decide what that means.
    try {
        for (const auto& [name, value] : Poco::URI(request.getURI()).getQueryParameters())
            if (name == "token")
                return value;
    } catch (const std::exception& e) {
        LOG_WARNING(logger, "Could not parse WebSocket query string: " + escapeForLog(exceptionText(e)));
    }
    return {};
}

// A session's place in its client address's share, given back however the session ends.
class ClientShare {
public:
    // The parameter has been moved from by the time the place is taken, hence this->client.
    // Members are initialised in the order they are declared, so `client` must stay declared
    // before `held`.
    ClientShare(platform::ClientSlots& slots, std::string client)
        : slots(slots)
        , client(std::move(client))
        , held(slots.take(this->client))
    {
    }
    ~ClientShare()
    {
        // A refused session holds no place; giving one back would lower the count of the address's
        // other sessions.
        if (held)
            slots.give(client);
    }
    // A copy would give the same place back twice.
    ClientShare(const ClientShare&) = delete;
    ClientShare& operator=(const ClientShare&) = delete;
    bool taken() const { return held; }

private:
    platform::ClientSlots& slots;
    const std::string client;
    const bool held;
};

// An answer without a body: the zero length tells the client where it ends, and the message
// travels in the reason phrase alone.
void sendStatusLine(Poco::Net::HTTPServerResponse& response, int status, const std::string& reason)
{
    response.setStatusAndReason(static_cast<HTTPResponse::HTTPStatus>(status), reason);
    response.setContentLength(0);
    response.send();
}

} // namespace

// The engine and settings may be null. The handler then still answers: without settings no token
// counts as set, and actions that need a missing part are not tried.
WebSocketHandler::WebSocketHandler(AudioEngine* e, SettingsStore* s, EventBus* b, const LocalRequestPolicy& lp,
                                   WsControlShared& sh, Poco::Logger& log)
    : engine(e)
    , settings(s)
    , eventBus(b)
    , policy(lp)
    , shared(sh)
    , logger(log)
{
}

void WebSocketHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    const std::string client = request.clientAddress().toString();
    if (!admitted(request, response))
        return;

    WsSessionSlot slot;
    if (!slot.take()) {
        refuse(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "Too many WebSocket sessions",
               std::to_string(wsSessionLimit) + " sessions already open", client);
        return;
    }
    // The host without its port: connections of one client come from different ports and must
    // count together. The share is declared before the socket, so the place is given back only
    // after the socket object is gone.
    const ClientShare share(shared.perClient, request.clientAddress().host().toString());
    if (!share.taken()) {
        refuse(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "Too many WebSocket sessions",
               std::to_string(shared.limits.perClient) + " sessions from this address already open", client);
        return;
    }

    std::unique_ptr<WebSocket> ws;
    try {
        // The constructor performs the handshake and sends the 101 itself, so the refusals above
        // must come before it.
        ws = std::make_unique<WebSocket>(request, response);
    } catch (const Poco::Net::WebSocketException& e) {
        // Nothing was answered yet: the refusal still can be.
        LOG_WARNING(logger, "WebSocket error: " + escapeForLog(e.displayText()));
        try {
            // The header tells the client which protocol version it can try again with.
            if (e.code() == WebSocket::WS_ERR_HANDSHAKE_UNSUPPORTED_VERSION) {
                response.set("Sec-WebSocket-Version", WebSocket::WEBSOCKET_VERSION);
                sendStatusLine(response, HTTPResponse::HTTP_BAD_REQUEST, "Unsupported WebSocket version");
            } else {
                sendStatusLine(response, HTTPResponse::HTTP_BAD_REQUEST, e.displayText());
            }
        } catch (const Poco::Exception& sendFailure) {
            LOG_INFO(logger, "Could not send WebSocket error response: " + sendFailure.displayText());
        }
        return;
    } catch (const std::exception& e) {
        // Other failures may come while the 101 is already being sent, so no second HTTP answer is
        // tried.
        LOG_WARNING(logger, "WebSocket exception: " + escapeForLog(exceptionText(e)));
        return;
    }
    session(*ws, client);
}

bool WebSocketHandler::admitted(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    const std::string client = request.clientAddress().toString();
    // No page is served from this port, so a request from any page is cross-origin (also
    // one whose name was rebound to this machine and whose Origin matches its Host).
    if (request.has("Origin")) {
        refuse(response, HTTPResponse::HTTP_FORBIDDEN, "Cross-origin WebSocket refused", "the request has an Origin",
               client);
        return false;
    }
    const std::string token = requestToken(request, logger);
    // This is asked before the test for an empty token: with no token set, clients on this machine
    // are let in, and a stored token that cannot be read must not be taken for that case.
    if (settings && settings->secretUnreadable("controlApiToken")) {
        // The exchange lets exactly one of several concurrent handlers see false, so the error is
        // logged once for the factory's lifetime, while the refusals themselves go on.
        if (!shared.unreadableTokenLogged.exchange(true))
            LOG_ERROR(logger, "The stored controlApiToken cannot be unprotected on this machine: every WebSocket "
                              "control client is refused until a new token is entered");
        refuse(response, HTTPResponse::HTTP_UNAUTHORIZED, "Unauthorized - Invalid Token", "no usable token",
               client);
        return false;
    }
    const std::string expected = settings ? settings->controlApiToken() : std::string();
    if (expected.empty()) {
        // Here the token in the request plays no part: the peer alone decides, and a token sent
        // along is ignored.
        if (policy.isLoopbackClient(request))
            return true;
        refuse(response, HTTPResponse::HTTP_UNAUTHORIZED, "Unauthorized - Invalid Token",
               "no token is set, so only this machine may connect", client);
        return false;
    }
    // A short token falls to guessing however slowly it is tried: none opens a session.
    if (expected.size() < kMinTokenLength) {
        // At 15 characters the token is refused, at 16 it is used. This holds for clients on this
        // machine too, which get in without a token only when none is stored.
        refuse(response, HTTPResponse::HTTP_UNAUTHORIZED, "Unauthorized - Invalid Token",
               "the stored controlApiToken is shorter than " + std::to_string(kMinTokenLength)
                   + " characters; set a longer one",
               client);
        return false;
    }
    // Guesses are counted by host without the port, or each new connection would start afresh. The
    // throttle is asked before the comparison, so while it refuses an address even the right token
    // does not get in. Its text is the log's reason; an empty one means go on.
    const std::string host = request.clientAddress().host().toString();
    if (const std::string slowDown = shared.tokenGuesses.admit(host); !slowDown.empty()) {
        refuse(response, HTTPResponse::HTTP_TOO_MANY_REQUESTS, "Too many attempts", slowDown, client);
        return false;
    }
    // The comparison's time must not tell how much of a guess was right.
    if (!constantTimeEquals(token, expected)) {
        shared.tokenGuesses.failed(host);
        refuse(response, HTTPResponse::HTTP_UNAUTHORIZED, "Unauthorized - Invalid Token", "wrong or missing token",
               client);
        return false;
    }
    shared.tokenGuesses.succeeded(host);
    return true;
}

// `reason` goes to the client as the status line, `why` only to the log. The client is answered
// whether or not the rate limit lets the log line through.
void WebSocketHandler::refuse(Poco::Net::HTTPServerResponse& response, int status, const std::string& reason,
                              const std::string& why, const std::string& client)
{
    std::size_t suppressed = 0;
    // admit also reports how many lines were held back: after 7 of them the next line ends in "(7
    // more refused before)".
    if (shared.refusals.admit(suppressed))
        LOG_WARNING(logger, "Refusing WebSocket control client from " + client + ": " + why
                                + (suppressed ? " (" + std::to_string(suppressed) + " more refused before)" : ""));
    try {
        sendStatusLine(response, status, reason);
    } catch (const Poco::Exception& e) {
        // A client that has already gone is no reason to let an exception out: the callers simply
        // return after a refusal.
        LOG_WARNING(logger, "sending the refusal failed: " + e.displayText());
    }
}

// Each round waits up to a second for a frame and sorts it by opcode before looking at its length.
// Every `continue` leads back to the shutdown test, so steady traffic does not delay it.
// Exceptions from the loop are caught here, and the socket is closed on every way out.
void WebSocketHandler::session(WebSocket& ws, const std::string& client)
{
    // The wait for a frame's first byte is short, so shutdown is seen within a second; once
    // a frame has begun, its rest may take longer (a receive time-out inside a frame would
    // leave the reader out of step with the stream).
    const Poco::Timespan pollStep(1, 0);
    ws.setReceiveTimeout(Poco::Timespan(10, 0));
    ws.setSendTimeout(Poco::Timespan(10, 0));
    LOG_INFO(logger, "WebSocket control client connected from " + client);
    char buffer[kMaxPayload + 1];
    std::string message; // the fragments of the message so far
    // Counted from the start of the session, so a client that never sends anything is closed as
    // well.
    auto lastFrame = std::chrono::steady_clock::now();
    try {
        while (!shuttingDown.load()) {
            if (!ws.poll(pollStep, Poco::Net::Socket::SELECT_READ)) {
                // Idleness is judged only when a wait brought nothing: with the default of 120 s,
                // a silent client is closed after about 120 waits of one second.
                if (std::chrono::steady_clock::now() - lastFrame < shared.limits.idle)
                    continue;
                LOG_INFO(logger, "Closing the WebSocket control session of " + client + ": no frame for "
                                     + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                          shared.limits.idle).count())
                                     + " s");
                ws.shutdown(WebSocket::WS_NORMAL_CLOSE, "idle");
                break;
            }
            int flags = 0;
            const int n = ws.receiveFrame(buffer, kMaxPayload, flags);
            // Any frame renews the time, pongs and single fragments included.
            lastFrame = std::chrono::steady_clock::now();
            // The low four bits hold the opcode: a final ping arrives as 0x89, and 0x89 & 0x0F is
            // 9, the ping.
            const int opcode = flags & WebSocket::FRAME_OP_BITMASK;
            // The opcode first: an empty ping is a frame of 0 bytes too.
            if (opcode == WebSocket::FRAME_OP_PING) {
                // A pong must carry the ping's payload back. Control frames may arrive between the
                // fragments of a message, so `message` is left as it is.
                ws.sendFrame(buffer, n, kFinal | WebSocket::FRAME_OP_PONG);
                continue;
            }
            if (opcode == WebSocket::FRAME_OP_PONG)
                continue;
            if (opcode == WebSocket::FRAME_OP_CLOSE) {
                // Answered, so the peer sees a clean close rather than a lost connection.
                ws.sendFrame(buffer, n, kFinal | WebSocket::FRAME_OP_CLOSE);
                break;
            }
            if (n <= 0 && message.empty()) {
                // No bytes and no flags is how Poco reports a connection that ended without a
                // close frame; there is no one left to send one to.
                if (flags != 0) // an empty frame ends the session like a close
                    ws.shutdown(WebSocket::WS_NORMAL_CLOSE, "");
                break;
            }
            // A message in fragments is bounded as a whole, like one frame: one that never
            // ends would otherwise hold its session until the idle close.
            message.append(buffer, static_cast<std::size_t>(std::max(n, 0)));
            // With 2000 bytes gathered, a fragment of 100 makes 2100 and closes the session. Only
            // fragments can pass the limit here: for a single frame over 2047 bytes receiveFrame
            // throws, and the handler below closes with the same status.
            if (message.size() > static_cast<std::size_t>(kMaxPayload)) {
                LOG_WARNING(logger, "Closing the WebSocket control session of " + client + ": a message longer than "
                                        + std::to_string(kMaxPayload) + " bytes");
                ws.shutdown(WebSocket::WS_PAYLOAD_TOO_BIG, "");
                break;
            }
            // Text, binary and continuation frames are gathered alike until one carries the final
            // flag.
            if ((flags & kFinal) == 0)
                continue;
            // Going through c_str() cuts the text at its first NUL, so a client that sends its
            // terminating NUL along is still understood.
            const std::string answer = reply(std::string(message.c_str()));
            // Must be emptied before the next frame, which would otherwise be appended to a
            // message already answered.
            message.clear();
            // FRAME_TEXT already includes the final flag: a reply goes out as one frame, however
            // long.
            ws.sendFrame(answer.data(), static_cast<int>(answer.size()), WebSocket::FRAME_TEXT);
        }
        if (shuttingDown.load())
            ws.shutdown(WebSocket::WS_ENDPOINT_GOING_AWAY, "");
        LOG_INFO(logger, "WebSocket client disconnected");
    } catch (const Poco::Net::WebSocketException& e) {
        // After the 101 only a close frame can say why.
        LOG_WARNING(logger, "WebSocket error: " + escapeForLog(e.displayText()));
        // An oversized frame is reported as status 1009, other WebSocket errors as 1002. Sending
        // can fail in turn when the peer is gone, hence the inner try.
        try {
            ws.shutdown(e.code() == WebSocket::WS_ERR_PAYLOAD_TOO_BIG ? WebSocket::WS_PAYLOAD_TOO_BIG
                                                                         : WebSocket::WS_PROTOCOL_ERROR,
                        "");
        } catch (const Poco::Exception& closeFailure) {
            LOG_INFO(logger, "Could not send the WebSocket close frame: " + closeFailure.displayText());
        }
    } catch (const Poco::Exception& e) {
        // Time-outs and lost connections arrive here and get no close frame. WebSocketException
        // derives from this type, so its handler has to stand before this one.
        LOG_WARNING(logger, "WebSocket Poco exception: " + escapeForLog(e.displayText()));
    } catch (const std::exception& e) {
        LOG_WARNING(logger, "WebSocket exception: " + escapeForLog(e.what()));
    } catch (...) {
        LOG_WARNING(logger, "WebSocket handler failed with an unknown exception");
    }
    // Closing a broken connection may throw; nothing more can be done for it, and the exception
    // must not leave the handler.
    try {
        ws.close();
    } catch (...) {
    }
}

// A bad message costs the client an error reply, not its session. "[1]" is valid JSON but fails at
// extract, as it is no object. Exceptions thrown while the action is carried out end in the same
// reply.
std::string WebSocketHandler::reply(const std::string& message)
{
    try {
        Poco::JSON::Parser parser;
        const Object::Ptr request = parser.parse(message).extract<Object::Ptr>();
        const std::string action = request->optValue<std::string>("action", "");
        const std::string channel = request->optValue<std::string>("channel", "");
        Object answer;
        answer.set("replyTo", action);
        carryOut(action, channel, answer);
        return toJsonText(answer);
    } catch (const std::exception& e) {
        Object failure;
        failure.set("error", std::string("JSON parse error: ") + e.what());
        return toJsonText(failure);
    }
}

// Fills `answer`, which already holds replyTo. A start, stop or toggle that cannot be tried, for
// want of a channel or an engine, adds nothing, so the client then gets replyTo alone. A missing
// action arrives as empty text and is answered as unknown.
void WebSocketHandler::carryOut(const std::string& action, const std::string& channel, Object& answer)
{
    const bool canSwitch = !channel.empty() && engine && settings;
    std::string error;
    // `error` is captured by reference and read only when report runs; the engine call in its
    // argument has finished by then and has filled it.
    auto report = [&](bool ok) {
        answer.set("success", ok);
        answer.set("channel", channel);
        if (!ok)
            answer.set("error", error);
    };
    if (action == "start") {
        if (canSwitch)
            report(start(channel, &error));
    } else if (action == "stop") {
        // Stopping needs no channel configuration, so it works without settings, unlike start and
        // toggle.
        if (!channel.empty() && engine)
            report(engine->stopRecording(channel, &error));
    } else if (action == "toggle") {
        if (canSwitch) {
            // The state asked for may not be reached: the answer says what happened.
            report(engine->isRecording(channel) ? engine->stopRecording(channel, &error) : start(channel, &error));
            answer.set("recording", engine->isRecording(channel));
        }
    } else if (action == "getStatus") {
        answer.set("success", true);
        // The request's channel is ignored: the status covers what the engine lists. An engine
        // without channels gives an empty "channels" object, no engine leaves the field out.
        if (engine) {
            Object channels;
            for (const auto& [id, status] : engine->getStatus()) {
                Object entry;
                entry.set("peak", static_cast<double>(status.peak));
                entry.set("recording", status.recording);
                entry.set("rms", static_cast<double>(status.rms));
                channels.set(id, entry);
            }
            answer.set("channels", channels);
        }
    } else {
        answer.set("success", false);
        answer.set("error", "Unknown action: " + action);
    }
}

// Uses the engine and settings unchecked: callers must have tested canSwitch. The configuration is
// read at each start, so a changed device or sample rate applies from the next recording on.
bool WebSocketHandler::start(const std::string& channel, std::string* error)
{
    const ChannelConfig config = settings->channelConfig(channel);
    return engine->startRecording(channel, config.deviceName, config.channels, config.sampleRate, 32, error);
}

// The shared state is built here once and lives in the factory, so the counts and throttles span
// all sessions; the factory must outlive its handlers, which hold a reference to it.
WsControlFactory::WsControlFactory(AudioEngine* e, SettingsStore* s, EventBus* b, const LocalRequestPolicy& lp,
                                   const WsSessionLimits& limits)
    : engine(e)
    , settings(s)
    , eventBus(b)
    , policy(lp)
    , shared(limits)
{
}

// The server deletes the handler after its request, here after the whole session.
Poco::Net::HTTPRequestHandler* WsControlFactory::createRequestHandler(const Poco::Net::HTTPServerRequest&)
{
    return new WebSocketHandler(engine, settings, eventBus, policy, shared, Poco::Logger::get("WebSocketHandler"));
}
