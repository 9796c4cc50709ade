#pragma once
#include "remote/AppContext.h"

#include <Poco/Net/HTTPRequestHandler.h>

// The two handlers that carry traffic between the service and an open web page outside
// the question-and-answer pattern. Each serves one request on its pool thread.

// /api/events/stream (any method): forwards every event text of the bus as a server-sent
// event, with a ":ping" comment after 1.5 s of silence, until the client goes away, the bus
// closes the subscription or the service shuts down. Holds its pool thread for the whole
// stream. Uses the context's event bus and audio engine; either may be null.
class ApiEventStreamHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiEventStreamHandler(const AppContext& context);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppContext ctx;
};

// /api/feedback: a diagnostic message of the web page ({"msg": text}, POST only) goes to the
// log "Feedback", with its control characters escaped. Always answers {"ok":true}.
class ApiFeedbackHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};
