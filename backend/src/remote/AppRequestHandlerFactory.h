#pragma once
#include "remote/AppContext.h"
#include "remote/LongAnswerSlots.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>

#include <map>
#include <memory>

// The router of the web port. For every request, on the server's pool thread, it applies the
// login gate, refuses state-changing API requests sent by a page of another site, and
// creates one handler object (owned by the server) by the request path, or lends the one
// made at construction for the polled status routes: the API routes,
// the router's own answers, or an embedded web file. It returns null, which the server
// answers with 501, for a path with ".." outside the API and when routing fails. Immutable
// after construction but for the long-answer slots, which need no lock either. The web
// server owns it.
//
// Before the gates, a request whose framing could be read two ways (duplicate Host or
// Content-Length, Content-Length with Transfer-Encoding, a negative length, an unknown
// version) is answered 400 and its connection closed. Routes of long answers (the event
// stream, live listening, stream previews) take one of `longAnswers` slots, previews also one of
// `previewSlots`, and the request gets 503 when none is free.
class AppRequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    // Previews share the web port's threads with every other request: at most this many run.
    static constexpr unsigned previewSlots = 8;

    AppRequestHandlerFactory(const AppContext& context, unsigned longAnswers);
    ~AppRequestHandlerFactory() override;

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

private:
    // The login gate's and the cross-site check's refusal; null when the request passes.
    Poco::Net::HTTPRequestHandler* gateAnswer(const Poco::Net::HTTPServerRequest& request,
                                              const std::string& path) const;
    // The handler made once for the path, if its route is one of those; null otherwise.
    Poco::Net::HTTPRequestHandler* madeOnceFor(const Poco::Net::HTTPServerRequest& request,
                                               const std::string& path) const;
    // The handler of a request that passed the gates (or a refusal of admission).
    Poco::Net::HTTPRequestHandler* route(const Poco::Net::HTTPServerRequest& request, const std::string& path,
                                         std::vector<LongAnswerSlots::Ticket>& tickets);

    AppContext ctx;
    Poco::Logger& logger;
    LongAnswerSlots longAnswerSlots;
    LongAnswerSlots previewAnswerSlots;
    // By index into the route table; made by the constructor, run by many threads at once.
    std::map<std::size_t, std::unique_ptr<Poco::Net::HTTPRequestHandler>> madeOnce;
};
