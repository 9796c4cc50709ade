/*
 * Turns each web request into a handler by asking in a fixed order: the framing check, the login
 * and origin gates, the handlers made once, then the route table with the embedded files behind
 * it. The first step that yields a handler ends the search. Rows of kRoutes join a path to a maker
 * function and an admission class; the constructor uses the same table to fill madeOnce. Tickets
 * taken while routing move into the RequestScopeHandler around the chosen handler, so they stay
 * with the answer and not with the router.
 */
#include "remote/AppRequestHandlerFactory.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "remote/ApiArchiveHandlers.h"
#include "remote/ApiEventHandlers.h"
#include "remote/ApiExportHandler.h"
#include "remote/ExportSpanHandlers.h"
#include "remote/ApiFrame.h"
#include "remote/ApiLoginHandlers.h"
#include "remote/ApiMediaHandlers.h"
#include "remote/ApiMonitorHandlers.h"
#include "remote/ApiRecordingHandlers.h"
#include "remote/ApiSettingsHandlers.h"
#include "remote/ApiUpdateHandlers.h"
#include "remote/ApiVideoHlsPlaylistHandler.h"
#include "remote/EmbeddedFiles.h"
#include "remote/RequestFraming.h"
#include "remote/RouterHandlers.h"
#include "remote/StreamProxyHandler.h"
#include "remote/UiAuth.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/URI.h>

#include <algorithm>

#include <string_view>

using Poco::Net::HTTPRequest;
using Poco::Net::HTTPRequestHandler;

namespace {

// How a route is admitted: at once, or as a long answer that holds its thread for as long
// as the client listens (event streams, live listening; a preview counts against both caps).
enum class Admission { Short, LongAnswer, Preview };

// The rows are filled by position, so the order of the fields matters and fields left out keep
// their defaults. The row of /api/status ends in "Admission::Short, false, true": not a prefix,
// made once.
struct Route {
    std::string_view path;
    // Another method makes the row not match instead of being refused here: GET /api/login runs
    // past the whole table and ends at ApiNotFoundHandler.
    bool postOnly;
    // A plain function pointer, so the lambdas in the table cannot capture; what a handler needs
    // must come from the context.
    HTTPRequestHandler* (*make)(const AppContext& ctx);
    Admission admission = Admission::Short;
    bool prefix = false; // the path matches every request path that begins with it
    // Made once by the router and run by every request of the route at once: the polled
    // status answers, which keep their text between requests.
    bool madeOnce = false;
};

// Named, as are the next two, because several rows share it; each call makes a new object that the
// caller has to own.
HTTPRequestHandler* makeSegmentHandler(const AppContext& c)
{
    return new ApiAudioSegmentHandler(c);
}

HTTPRequestHandler* makeWaveformHandler(const AppContext& c)
{
    return new ApiAudioWaveformHandler(c);
}

HTTPRequestHandler* makeHlsPlaylistHandler(const AppContext& c)
{
    return new ApiVideoHlsPlaylistHandler(c);
}

// Tried from the top, compared byte for byte; the first match wins.
const Route kRoutes[] = {
    {"/api/me", false, [](const AppContext& c) -> HTTPRequestHandler* { return new ApiMeHandler(c); }},
    {"/api/login", true,
     [](const AppContext& c) -> HTTPRequestHandler* { return new ApiLoginHandler(c, UiAuth::logger()); }},
    {"/api/logout", true, [](const AppContext& c) -> HTTPRequestHandler* { return new ApiLogoutHandler(c); }},
    {"/api/password", true, [](const AppContext& c) -> HTTPRequestHandler* { return new ApiPasswordHandler(c); }},
    {"/api/status", false, [](const AppContext& c) -> HTTPRequestHandler* { return new ApiStatusHandler(c); },
     Admission::Short, false, true},
    {"/api/devices", false, [](const AppContext& c) -> HTTPRequestHandler* { return new ApiDevicesHandler(c); }},
    {"/api/recording/start", false,
     [](const AppContext& c) -> HTTPRequestHandler* { return new ApiRecordingStartHandler(c); }},
    {"/api/recording/stop", false,
     [](const AppContext& c) -> HTTPRequestHandler* { return new ApiRecordingStopHandler(c); }},
    {"/api/recording/state", false,
     [](const AppContext& c) -> HTTPRequestHandler* { return new ApiRecordingStateHandler(c); }, Admission::Short,
     false, true},
    {"/api/recording/monitor", false,
     [](const AppContext& c) -> HTTPRequestHandler* { return new ApiRecordingMonitorHandler(c); }},
    {"/api/recording/monitor/audio", false,
     [](const AppContext& c) -> HTTPRequestHandler* { return new ApiRecordingMonitorAudioHandler(c); },
     Admission::LongAnswer},
    {"/api/recording/loudness/reset", false,
     [](const AppContext& c) -> HTTPRequestHandler* { return new ApiLoudnessResetHandler(c); }},
    {"/api/browse/dir", false, [](const AppContext&) -> HTTPRequestHandler* { return new ApiBrowseDirHandler; }},
    {"/api/segments/dates", false,
     [](const AppContext& c) -> HTTPRequestHandler* { return new ApiSegmentDatesHandler(c); }},
    {"/api/segments/list", false,
     [](const AppContext& c) -> HTTPRequestHandler* { return new ApiSegmentsListHandler(c); }},
    {"/api/audio/segment", false, makeSegmentHandler},
    {"/api/video/segment", false, makeSegmentHandler},
    {"/api/media/segment", false, makeSegmentHandler},
    {"/api/audio/waveform", false, makeWaveformHandler},
    {"/api/waveform", false, makeWaveformHandler},
    {"/api/video/hls/playlist.m3u8", false, makeHlsPlaylistHandler},
    {"/api/hls/playlist.m3u8", false, makeHlsPlaylistHandler},
    {"/api/export", false, [](const AppContext& c) -> HTTPRequestHandler* { return new ApiExportHandler(c); }},
    // Finite downloads like a clip's: they hold a pool thread only while the client reads.
    {"/api/export/span/plan", false,
     [](const AppContext& c) -> HTTPRequestHandler* {
         return new exportspan::PlanHandler(c.archiveManager, c.settings, localUtcOffset);
     }},
    {"/api/export/span", false,
     [](const AppContext& c) -> HTTPRequestHandler* {
         return new exportspan::DownloadHandler(c.archiveManager, c.settings, localUtcOffset);
     }},
    {"/api/events/stream", false,
     [](const AppContext& c) -> HTTPRequestHandler* { return new ApiEventStreamHandler(c); },
     Admission::LongAnswer},
    {"/api/stream/", false,
     [](const AppContext& c) -> HTTPRequestHandler* { return new ApiStreamProxyHandler(c); }, Admission::Preview,
     true},
    {"/api/settings", false, [](const AppContext& c) -> HTTPRequestHandler* { return new ApiSettingsHandler(c); }},
    {"/api/settings/secrets", false,
     [](const AppContext&) -> HTTPRequestHandler* {
         return new FixedJsonHandler(Poco::Net::HTTPResponse::HTTP_OK, secretFieldsJson());
     }},
    {"/api/alarms/webhook/test", false,
     [](const AppContext& c) -> HTTPRequestHandler* { return new ApiWebhookTestHandler(c); }},
    {"/api/update/check", false,
     [](const AppContext& c) -> HTTPRequestHandler* { return new ApiUpdateCheckHandler(c.updateConfig, c.settings); }},
    {"/api/update/run", false,
     [](const AppContext& c) -> HTTPRequestHandler* { return new ApiUpdateRunHandler(c.updateConfig, c.settings); }},
    {"/api/feedback", false, [](const AppContext&) -> HTTPRequestHandler* { return new ApiFeedbackHandler; }},
    {"/api/ws", false, [](const AppContext& c) -> HTTPRequestHandler* { return new WsMovedHandler(c.settings); }},
    {"/ws", false, [](const AppContext& c) -> HTTPRequestHandler* { return new WsMovedHandler(c.settings); }},
};

bool startsWith(std::string_view text, std::string_view prefix)
{
    // substr shortens the count to what is there, so a text shorter than the prefix compares
    // unequal: "/api" does not begin with "/api/".
    return text.substr(0, prefix.size()) == prefix;
}

// Tells which paths need a login. Names under /api/ are gated by default, even unknown ones, so a
// new route is covered without a change here. The exceptions match exactly: "/api/me" is open,
// "/api/me/" is not. "/api/" itself is open because it shows the start page, and "/ws" is named
// apart because it lacks the prefix.
bool isGated(std::string_view path)
{
    if (path == "/ws")
        return true;
    return startsWith(path, "/api/") && path != "/api/me" && path != "/api/login" && path != "/api/";
}

// Methods that a page of another site can send without asking first and that change state.
bool mayChangeState(const std::string& method)
{
    // Decided by exclusion, so PUT, DELETE and any unfamiliar method count as changing state. The
    // comparison is case-sensitive: "get" counts too.
    return method != HTTPRequest::HTTP_GET && method != HTTPRequest::HTTP_HEAD
        && method != HTTPRequest::HTTP_OPTIONS;
}

// Takes a ticket of `slots` into `tickets`; false when none is free. No slots: nothing to take.
bool admit(LongAnswerSlots* slots, std::vector<LongAnswerSlots::Ticket>& tickets)
{
    if (!slots)
        return true;
    std::optional<LongAnswerSlots::Ticket> taken = slots->tryTake();
    if (!taken)
        return false;
    tickets.push_back(std::move(*taken));
    return true;
}

// The embedded archive page ("/api?mode=archive" and its spellings): it only shows and plays
// what was recorded, so other sites may frame it; the recording page has buttons and may not.
bool isArchiveEmbed(const std::string& target)
{
    const std::string_view path = std::string_view(target).substr(0, target.find('?'));
    // Equal lengths mean the target has no '?', so there is no mode to read. For
    // "/api?mode=archive" the path has 4 of 17 characters and the test goes on.
    if (!(path.empty() || path == "/" || path == "/api" || path == "/api/") || path.size() == target.size())
        return false;
    try {
        const auto parameters = Poco::URI(target).getQueryParameters();
        // Searched from the end, so the last "mode" decides: "/?mode=archive&mode=live" is not the
        // archive page.
        const auto last = std::find_if(parameters.rbegin(), parameters.rend(),
                                       [](const auto& p) { return p.first == "mode"; });
        return last != parameters.rend() && last->second == "archive";
    } catch (...) {
        // A target that Poco::URI cannot parse just counts as not embeddable. Let out, the
        // exception would end in createRequestHandler's catch and cost the request its handler.
        return false;
    }
}

// Looks for the path itself, then for an index page below it, then for the start page: "/help"
// tries "/help", "/help/index.html" and "/index.html". An unknown path therefore shows the start
// page, and null is left for the case that not even that one is embedded.
HTTPRequestHandler* embeddedFileFor(std::string_view path)
{
    const bool index = path.empty() || path == "/" || path == "/api" || path == "/api/";
    const EmbeddedFile* file = nullptr;
    if (!index) {
        const std::string key(path);
        file = findEmbeddedFile(key);
        if (!file)
            file = findEmbeddedFile(key + "/index.html");
    }
    if (!file)
        file = findEmbeddedFile("/index.html");
    return file ? new EmbeddedFileHandler(*file) : nullptr;
}

} // namespace

// Makes the shared handlers before any request can arrive; afterwards the map is only read, which
// is why many threads may search it without a lock. The key is the row's index, so that
// madeOnceFor can find the row's path and method again.
AppRequestHandlerFactory::AppRequestHandlerFactory(const AppContext& context, unsigned longAnswers)
    : ctx(context)
    , logger(Poco::Logger::get("AppRequestHandlerFactory"))
    , longAnswerSlots(longAnswers)
    , previewAnswerSlots(previewSlots)
{
    for (std::size_t i = 0; i < std::size(kRoutes); ++i)
        if (kRoutes[i].madeOnce)
            madeOnce.emplace(i, std::unique_ptr<HTTPRequestHandler>(kRoutes[i].make(ctx)));
}

// Defined here, where HTTPRequestHandler is a complete type, as the unique_ptrs in madeOnce need
// for deleting.
AppRequestHandlerFactory::~AppRequestHandlerFactory() = default;

HTTPRequestHandler* AppRequestHandlerFactory::createRequestHandler(const Poco::Net::HTTPServerRequest& request)
{
    try {
        // Comes before the target is looked at, so no gate or route is decided on a request that
        // could be read two ways.
        if (const std::string problem = framingProblem(request); !problem.empty())
            return new RequestScopeHandler(
                new FixedJsonHandler(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, jsonError(problem), true), {});
        const std::string& target = request.getURI();
        // Declared outside route so that the tickets outlast it and can move into the wrapper; if
        // making the handler throws, they are destroyed with this block.
        std::vector<LongAnswerSlots::Ticket> tickets;
        // Cut from the raw target without decoding: "/api/%6de" is not "/api/me", so it is gated
        // and matches no route.
        const std::string path = target.substr(0, target.find('?'));
        HTTPRequestHandler* handler = gateAnswer(request, path);
        if (!handler) {
            // The server deletes the handler it is given, so a shared one is passed by reference
            // inside a fresh wrapper and stays owned by madeOnce.
            if (HTTPRequestHandler* shared = madeOnceFor(request, path))
                return new RequestScopeHandler(*shared, isArchiveEmbed(target));
            handler = route(request, path, tickets);
        }
        return handler ? new RequestScopeHandler(handler, std::move(tickets), isArchiveEmbed(target)) : nullptr;
    } catch (const std::exception& e) {
        // The target is the client's text and is escaped before it enters a log line.
        LOG_ERROR(logger, "Routing failed for " + escapeForLog(request.getURI()) + ": " + escapeForLog(exceptionText(e)));
    } catch (...) {
        LOG_ERROR(logger, "Routing failed with an unknown exception");
    }
    return nullptr;
}

// The login comes first, so a request that fails both checks gets the unauthorized answer and not
// the cross-origin one.
HTTPRequestHandler* AppRequestHandlerFactory::gateAnswer(const Poco::Net::HTTPServerRequest& request,
                                                         const std::string& path) const
{
    if (isGated(path)) {
        // The policy is asked once: the gate and the answer it gives agree.
        const bool local = ctx.uiAuth && ctx.uiAuth->policy().isLocalRequest(request);
        // Without a UiAuth every gated path is refused. The flag handed on is true only for a
        // request that is not local while no password is set; a local request, or one made where a
        // password exists, gives false.
        if (!ctx.uiAuth || !ctx.uiAuth->isAuthorized(request, local))
            return new UnauthorizedHandler(!local && !(ctx.uiAuth && ctx.uiAuth->passwords().hasPassword()));
    }
    // Wider than the login gate: /api/login and /api/me need no login, but a state-changing
    // request to them must still pass the origin check.
    const bool api = (startsWith(path, "/api/") && path != "/api/") || path == "/ws";
    if (api && mayChangeState(request.getMethod()) && !LocalRequestPolicy::checkOrigin(request))
        return new FixedJsonHandler(Poco::Net::HTTPResponse::HTTP_FORBIDDEN, jsonError("cross-origin request refused"));
    return nullptr;
}

// A route made once takes no ticket and matches its path alone; it is tried before the table
// only where it comes first there too, which holds as no route before it matches its path.
HTTPRequestHandler* AppRequestHandlerFactory::madeOnceFor(const Poco::Net::HTTPServerRequest& request,
                                                          const std::string& path) const
{
    for (const auto& [index, handler] : madeOnce) {
        const Route& r = kRoutes[index];
        // The same test as route makes for a row that is no prefix; a request failing it goes on
        // to the table.
        if (r.path == path && !(r.postOnly && request.getMethod() != HTTPRequest::HTTP_POST))
            return handler.get();
    }
    return nullptr;
}

HTTPRequestHandler* AppRequestHandlerFactory::route(const Poco::Net::HTTPServerRequest& request,
                                                    const std::string& path,
                                                    std::vector<LongAnswerSlots::Ticket>& tickets)
{
    for (const Route& r : kRoutes) {
        // The prefix includes its last slash: "/api/stream/1" matches, "/api/stream" does not and
        // ends as not found.
        const bool matches = r.prefix ? startsWith(path, r.path) : r.path == path;
        if (!matches || (r.postOnly && request.getMethod() != HTTPRequest::HTTP_POST))
            continue;
        // A short answer passes null twice and takes nothing, a long answer takes one ticket, a
        // preview takes one of each kind. With eight previews open, a ninth gets its long-answer
        // ticket, fails on the second call and is refused; the first ticket stays in `tickets` and
        // goes along with the refusal. The handler is made only after both calls succeed.
        if (!admit(r.admission == Admission::Short ? nullptr : &longAnswerSlots, tickets)
            || !admit(r.admission == Admission::Preview ? &previewAnswerSlots : nullptr, tickets))
            return new FixedJsonHandler(Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
                                        jsonError("Too many live streams are open on the web port; try again later"));
        return r.make(ctx);
    }
    // Keeps unknown API names from falling through to embeddedFileFor, which would answer them
    // with the start page. "/api" and "/api/" do go on to that page.
    if (startsWith(path, "/api/") && path != "/api/")
        return new ApiNotFoundHandler;
    // Looks for two dots anywhere, not only as a whole path component, so "/a..b" is turned away
    // as well.
    if (path.find("..") != std::string::npos)
        return nullptr;
    return embeddedFileFor(path);
}
