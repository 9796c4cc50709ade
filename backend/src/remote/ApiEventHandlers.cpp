/*
 * Feeds open pages from the event bus through a response that does not end by itself, and logs
 * what pages report back. The stream handler sends its headers and a first line, then subscribes,
 * and from there on each pass takes one text from its own subscriber, writes it and flushes it.
 * The guard ties the subscription to the handler's scope, so leaving the loop by any route ends
 * it.
 */
#include "remote/ApiEventHandlers.h"

#include "core/EventBus.h"
#include "core/Log.h"
#include "core/ShuttingDown.h"
#include "core/TextUtil.h"
#include "engine/AudioEngine.h"
#include "remote/ApiFrame.h"
#include "remote/RequestWarnings.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

namespace {

// Holds one stream's subscription; every way out of the stream unsubscribes.
class EventSubscriptionGuard {
public:
    explicit EventSubscriptionGuard(EventBus& eventBus)
        : bus(&eventBus)
        , sub(eventBus.subscribe())
    {
    }
    ~EventSubscriptionGuard()
    {
        // A destructor that lets an exception out ends the process, so a failed unsubscribe is
        // swallowed.
        try {
            bus->unsubscribe(sub);
        } catch (...) {
        }
    }
    // A copy would unsubscribe the same subscription a second time.
    EventSubscriptionGuard(const EventSubscriptionGuard&) = delete;
    EventSubscriptionGuard& operator=(const EventSubscriptionGuard&) = delete;

    EventBus::Sub& subscriber() { return *sub; }

private:
    EventBus* bus;
    std::shared_ptr<EventBus::Sub> sub;
};

} // namespace

ApiEventStreamHandler::ApiEventStreamHandler(const AppContext& context)
    : ctx(context)
{
}

void ApiEventStreamHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    // Has to precede the first write: a client that stops reading could otherwise block a flush,
    // and the loop tests for shutdown only between writes.
    limitStalledWrites(request);
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
    response.setContentType("text/event-stream; charset=utf-8");
    response.set("Cache-Control", "no-cache");
    response.setKeepAlive(true); // the server closes anyway: the body has no length
    // Asks a reverse proxy that honours this header to pass events on at once rather than collect
    // them.
    response.set("X-Accel-Buffering", "no");
    response.setChunkedTransferEncoding(false);
    std::ostream& out = response.send();
    // Tells the browser to wait 3000 ms before it reconnects, also when the stream ends right
    // below for want of a bus.
    out << "retry: 3000\n\n";
    out.flush();
    if (!ctx.eventBus)
        return;
    // A new page makes the engine retry the channels that failed to open.
    if (ctx.audioEngine)
        ctx.audioEngine->retryFailedChannels();
    EventSubscriptionGuard guard(*ctx.eventBus);
    try {
        while (!shuttingDown.load()) {
            // No value means the subscription is closed, an empty text means silence, anything
            // else is an event. The text goes out as one data line, so it has to be free of line
            // breaks.
            const std::optional<std::string> text = guard.subscriber().next();
            if (!text)
                break;
            if (text->empty())
                out << ":ping\n\n";
            else
                out << "data: " << *text << "\n\n";
            out.flush();
            if (!out.good())
                break;
        }
    } catch (...) {
        // The client went away; nothing to report.
    }
}

void ApiFeedbackHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    response.setContentType("application/json");
    if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_POST) {
        Poco::Logger& log = Poco::Logger::get("Feedback");
        try {
            // Null for a body that is no JSON object, which is then ignored. {"msg": null} still
            // logs an empty message, as memberText tells null from absent.
            const Poco::JSON::Object::Ptr body = readJsonBody(request);
            if (body) {
                if (const std::optional<std::string> message = memberText(*body, "msg"))
                    LOG_INFO(log, "[UI] " + escapeForLog(*message));
            }
        } catch (const std::exception& e) {
            requestWarning(request, log, "Bad feedback body: " + escapeForLog(exceptionText(e)));
        }
    }
    sendOk(response);
}
