/*
 * Answers the two span export routes, one describing an export as JSON and one streaming it. Both
 * handlers pass the request through the same admission checks, have the archive manager plan the
 * span, and build the file name from that plan. The plan then drives the rest: the JSON text, or
 * the download's headers, entity tag and body. Errors can be answered as JSON only until the
 * headers are out; after that a download can only break off its connection.
 */
#include "remote/ExportSpanHandlers.h"

#include "archive/ArchiveManager.h"
#include "archive/ExportSink.h"
#include "core/Log.h"
#include "core/SettingsStore.h"
#include "core/TextUtil.h"
#include "platform/Sha256.h"
#include "remote/ApiFrame.h"
#include "remote/MediaRange.h"
#include "remote/SocketBodyStream.h"

#include <Poco/JSON/Array.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <cstdio>
#include <map>

using Poco::Net::HTTPResponse;

namespace {

Poco::Logger& apiLogger()
{
    return Poco::Logger::get("Api");
}

// The default stands in only for a missing name. A name held with an empty value gives the empty
// text, so an empty media fails the check in parseSpanQuery instead of meaning audio.
std::string lookup(const std::map<std::string, std::string>& query, const std::string& name,
                   const std::string& absent = std::string())
{
    const auto it = query.find(name);
    return it == query.end() ? absent : it->second;
}

// Zero-padded, so equal dates give equal texts; exportFileName compares two of them to see whether
// a span ends on another day.
std::string dateOf(const LocalTimeParts& p)
{
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", p.year, p.month, p.day);
    return text;
}

// An error answer of the span routes, compact JSON under `status`.
void sendSpanError(Poco::Net::HTTPServerResponse& response, int status, SpanErrorCode errorCode,
                   const std::string& error)
{
    sendJson(response, static_cast<HTTPResponse::HTTPStatus>(status), spanErrorJson(errorCode, error));
}

// "%.1f MB", or "%.2f GB" from 1 GiB on, with "about " for an estimate and " (RF64)".
std::string sizeText(const ExportPlan& plan)
{
    char text[64];
    const double mb = static_cast<double>(plan.sizeBytes) / 1048576.0;
    // 1610612736 bytes are 1536 MB and print as "1.50 GB". The unrounded value decides, so 1023.96
    // MB still prints as "1024.0 MB".
    if (mb < 1024)
        std::snprintf(text, sizeof text, "%.1f MB", mb);
    else
        std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(plan.sizeBytes) / 1073741824.0);
    return (plan.sizeExact ? "" : "about ") + std::string(text) + (plan.rf64 ? " (RF64)" : "");
}

// The checks both routes make before they plan: the method, the manager and the query.
// False when an error answer went out.
bool admit(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response, bool available,
           const char* useGet, SpanQuery& query)
{
    // HEAD is refused here as well. A 405 answer has to name the permitted methods, hence the
    // Allow header.
    if (request.getMethod() != "GET") {
        response.set("Allow", "GET");
        sendSpanError(response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, SpanErrorCode::BadRequest, useGet);
        return false;
    }
    if (!available) {
        sendSpanError(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, SpanErrorCode::Unavailable,
                      "Archive manager not available");
        return false;
    }
    // parseSpanQuery tells a bad time from other bad input by this code; the HTTP status is 400
    // for both.
    SpanErrorCode errorCode = SpanErrorCode::None;
    std::string error;
    if (!parseSpanQuery(request, query, errorCode, error)) {
        sendSpanError(response, HTTPResponse::HTTP_BAD_REQUEST, errorCode, error);
        return false;
    }
    return true;
}

// The export's body on the connection: what the writer makes goes through the buffered
// stream, the segments' own bytes go from their files to the socket without a copy.
class SocketExportSink : public ExportSink {
public:
    // `from` and `to` bound the bytes of the export file that are wanted, with `to` one past the
    // last. The stall limit is copied from the socket's send timeout here, so a later change to
    // that timeout does not reach this sink.
    SocketExportSink(SocketBodyStream& body, Poco::Net::StreamSocket& socket, std::uint64_t from, std::uint64_t to)
        : ExportSink(body, from, to)
        , socket(socket)
        , stallTimeoutMs(static_cast<int>(socket.getSendTimeout().totalMilliseconds()))
    {
    }

protected:
    bool copyOut(const platform::ReadOnlyFile& file, std::uint64_t offset, std::uint64_t count) override
    {
        out.flush(); // what was made before goes first
        // The file goes to the socket past the stream's buffer. A failed flush sends nothing more,
        // and a short count is a failure, since the announced length could no longer be met.
        return out && file.sendTo(socket.impl()->sockfd(), offset, count, stallTimeoutMs) == count;
    }

private:
    Poco::Net::StreamSocket& socket;
    const int stallTimeoutMs;
};

} // namespace

// Hashes the plan and not the audio, so a tag costs no reading of segments. Whatever decides which
// bytes are sent has to be added here, or two different files could share a tag and a resumed
// download would join parts of both.
std::string spanEntityTag(const ExportPlan& plan)
{
    platform::Sha256 digest;
    // The extra byte is the string's closing zero, which keeps neighbouring values apart: "12"
    // then "3" hashes differently from "1" then "23".
    const auto add = [&digest](const std::string& text) { digest.update(text.data(), text.size() + 1); };
    add(plan.ext + " " + std::to_string(plan.sizeBytes));
    for (const ExportPiece& piece : plan.pieces) {
        // Looked up for gap pieces too, so their probeIndex must also lie within plan.probes.
        const SegmentProbe& probe = plan.probes[piece.probeIndex];
        add(probe.path);
        for (const std::uint64_t n : {std::uint64_t{piece.isGap}, piece.startFrame, piece.frames, piece.byteStart,
                                      piece.byteEnd, piece.gapFrames})
            add(std::to_string(n));
    }
    // The quotes belong to the tag: DownloadHandler compares this text with the raw If-Range
    // header. Of the digest, 32 hex digits (128 bits) are kept.
    return "\"" + digest.hex().substr(0, 32) + "\"";
}

// errorCode is set ahead of each group of checks, so every early return already carries the right
// one: BadRequest for the query, channel and media, BadTime for the two times, and None at the
// end. After a failure `query` may be partly filled.
bool parseSpanQuery(const Poco::Net::HTTPServerRequest& request, SpanQuery& query, SpanErrorCode& errorCode,
                    std::string& error)
{
    std::map<std::string, std::string> parameters;
    std::string problem;
    errorCode = SpanErrorCode::BadRequest;
    if (!readQueryParameters(request, parameters, problem)) {
        error = "The query string cannot be read: " + problem;
        return false;
    }
    query.channel = lookup(parameters, "channel");
    query.media = lookup(parameters, "media", "audio");
    if (query.channel.empty()) {
        error = "Missing channel.";
        return false;
    }
    if (query.media != "audio" && query.media != "video") {
        error = "media must be 'audio' or 'video'.";
        return false;
    }
    // The kind goes to the planner; the text stays in the query because the plan's JSON repeats
    // it.
    query.mediaKind = query.media == "video" ? SpanMediaKind::Video : SpanMediaKind::Audio;
    errorCode = SpanErrorCode::BadTime;
    if (!parseLocalTimestamp(lookup(parameters, "from"), query.from)) {
        error = "'from' must be a local time like 2026-10-07T19:30:00 (optionally with .fff).";
        return false;
    }
    if (!parseLocalTimestamp(lookup(parameters, "to"), query.to)) {
        error = "'to' must be a local time like 2026-10-07T21:30:00 (optionally with .fff).";
        return false;
    }
    errorCode = SpanErrorCode::None;
    return true;
}

// An unknown channel, an empty name, null settings or a failed read of the settings all give the
// id back, so a missing label never stops an export.
std::string channelDisplayName(SettingsStore* settings, const std::string& channel)
{
    if (!settings)
        return channel;
    try {
        for (const ChannelEntry& entry : settings->channelList())
            if (entry.id == channel && !entry.name.empty())
                return entry.name;
    } catch (...) { // a name is only a label: the id serves as well
    }
    return channel;
}

// The text carries no zone or offset, so a reader has to take it as local time under the given
// utcOffset.
std::string isoLocalTimestamp(double t, const UtcOffsetFn& utcOffset)
{
    const LocalTimeParts p = epochToLocalFields(t, utcOffset);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second, p.millisecond);
    return text;
}

// "Radio 1" from 19:30 to 21:30 on 7 October 2026 as wav gives "Radio
// 1_2026-10-07_19-30-00_to_21-30-00.wav". Ending at 00:30 the next day, it has
// "_to_2026-10-08_00-30-00" instead. Milliseconds are dropped, so spans that differ only in them
// share a name.
std::string exportFileName(const std::string& name, double from, double to, const std::string& ext,
                           const UtcOffsetFn& utcOffset)
{
    std::string base = sanitizeFileName(name);
    // A name made only of dots and spaces is empty after cleaning.
    if (base.empty())
        base = "channel";
    const LocalTimeParts f = epochToLocalFields(from, utcOffset);
    const LocalTimeParts t = epochToLocalFields(to, utcOffset);
    char text[96];
    std::snprintf(text, sizeof text, "_%04d-%02d-%02d_%02d-%02d-%02d_to_", f.year, f.month, f.day, f.hour, f.minute,
                  f.second);
    base += text;
    if (dateOf(t) != dateOf(f))
        base += dateOf(t) + "_";
    // Reuses the buffer, whose first text has already been appended to `base`.
    std::snprintf(text, sizeof text, "%02d-%02d-%02d", t.hour, t.minute, t.second);
    return base + text + "." + ext;
}

// Works byte by byte: each refused byte becomes one underscore, and bytes from 0x80 up pass, so
// UTF-8 names stay whole. " A/B. " turns into "A_B", and "..." into an empty text, which the
// caller must handle.
std::string sanitizeFileName(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte would be negative and fall under the test for control
        // characters.
        const auto b = static_cast<unsigned char>(c);
        const bool refused = b < 0x20 || b == 0x7F || std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos;
        out += refused ? '_' : c;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    const std::size_t lead = out.find_first_not_of(' ');
    return lead == std::string::npos ? std::string() : out.substr(lead);
}

// Builds both forms in one pass: a plain one for clients that read only `filename`, and a
// percent-encoded one that keeps every byte of the name. For "é" (bytes C3 A9) the plain form gets
// one underscore and the encoded one "%C3%A9".
std::string contentDisposition(const std::string& fileName)
{
    std::string plain;
    std::string encoded;
    for (const char c : fileName) {
        const auto b = static_cast<unsigned char>(c);
        // A byte from 0xC0 up starts a UTF-8 character and gives the underscore; the bytes 0x80 to
        // 0xBF that follow it match neither branch and add nothing. Quotes and backslashes would
        // end or escape the quoted text.
        if (b < 0x20 || b == 0x7F || c == '"' || c == '\\' || b >= 0xC0)
            plain += '_';
        else if (b < 0x80)
            plain += c;
        const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
                          || c == '.' || c == '_' || c == '~';
        if (safe) {
            encoded += c;
        } else {
            char hex[4];
            // Needs the unsigned value: a negative char would be widened and print as eight
            // digits. The buffer holds the percent sign, two digits and the closing zero exactly.
            std::snprintf(hex, sizeof hex, "%%%02X", b);
            encoded += hex;
        }
    }
    return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

std::string mimeTypeForKind(SpanExportKind kind)
{
    switch (kind) {
    case SpanExportKind::Wav:
        return "audio/wav";
    case SpanExportKind::Mpeg:
        return "audio/mpeg";
    case SpanExportKind::Ogg:
        return "audio/ogg";
    case SpanExportKind::Ts:
        return "video/mp2t";
    case SpanExportKind::Unsupported:
        break;
    }
    return "application/octet-stream";
}

// Used by the download route only; the plan route reports a refused plan with status 200 and "ok"
// false. Codes without a case of their own become 400.
int httpStatusForNote(SpanErrorCode errorCode)
{
    switch (errorCode) {
    case SpanErrorCode::NothingRecorded:
        return HTTPResponse::HTTP_NOT_FOUND;
    case SpanErrorCode::FormatChange:
        return HTTPResponse::HTTP_CONFLICT;
    case SpanErrorCode::UnsupportedFormat:
        return HTTPResponse::HTTP_UNSUPPORTEDMEDIATYPE;
    default:
        return HTTPResponse::HTTP_BAD_REQUEST;
    }
}

std::string spanErrorJson(SpanErrorCode errorCode, const std::string& error)
{
    Poco::JSON::Object o;
    o.set("ok", false);
    o.set("errorCode", std::string(spanErrorCodeName(errorCode)));
    o.set("error", error);
    return toJsonText(o);
}

// Gives one of two shapes. A refused plan ends after the notes with its error and code; only an
// accepted one goes on to the file name, size, gaps and segments, so a reader must test "ok"
// before using those.
std::string planToJson(const ExportPlan& plan, const std::string& channel, const std::string& name,
                       const std::string& media, const std::string& fileName, const UtcOffsetFn& utcOffset)
{
    const auto local = [&](double t) { return isoLocalTimestamp(t, utcOffset); };
    Poco::JSON::Object o;
    o.set("channel", channel);
    o.set("channelName", name);
    o.set("media", media);
    o.set("ok", plan.ok);
    o.set("requestedFrom", local(plan.requestedFrom));
    o.set("requestedTo", local(plan.requestedTo));
    Poco::JSON::Array notes;
    for (const ExportNote& n : plan.notes) {
        Poco::JSON::Object note;
        note.set("a", local(n.a));
        note.set("b", local(n.b));
        note.set("code", n.code);
        note.set("secs", n.secs);
        note.set("text", n.text);
        notes.add(note);
    }
    o.set("notes", notes);
    if (!plan.ok) {
        o.set("error", plan.error);
        o.set("errorCode", std::string(spanErrorCodeName(plan.errorCode)));
        return toJsonText(o);
    }
    o.set("durationSecs", plan.durationSecs);
    o.set("filename", fileName);
    o.set("format", plan.ext);
    o.set("from", local(plan.from));
    o.set("to", local(plan.to));
    o.set("rf64", plan.rf64);
    o.set("signature", plan.signature);
    o.set("sizeBytes", static_cast<Poco::UInt64>(plan.sizeBytes));
    o.set("sizeExact", plan.sizeExact);
    Poco::JSON::Array gaps;
    for (const ExportGap& g : plan.gaps) {
        Poco::JSON::Object gap;
        gap.set("filled", g.filled);
        gap.set("from", local(g.from));
        // Taken from the instants, not from the local texts, so it is the time that really passed:
        // a gap shown from 01:30 to 03:30 across a one-hour spring clock change gives 3600.
        gap.set("secs", g.to - g.from);
        gap.set("to", local(g.to));
        gaps.add(gap);
    }
    o.set("gaps", gaps);
    Poco::JSON::Array segments;
    for (const ExportPiece& piece : plan.pieces) {
        // Gaps have their own list above. Each remaining piece gives one entry, in the plan's
        // order.
        if (piece.isGap)
            continue;
        const SegmentProbe& probe = plan.probes[piece.probeIndex];
        Poco::JSON::Object segment;
        segment.set("date", probe.date);
        segment.set("format", probe.ext);
        segment.set("fromSecs", piece.fromSecs);
        segment.set("start", local(probe.start)); // where its audio starts, its name's second or later
        segment.set("time", probe.name);
        segment.set("toSecs", piece.toSecs);
        segments.add(segment);
    }
    o.set("segments", segments);
    return toJsonText(o);
}

namespace exportspan {

// Null pointers are accepted here; both handlers pass the check for them to admit, which answers
// 503 before either is used.
SpanHandler::SpanHandler(ArchiveManager* manager, SettingsStore* store, UtcOffsetFn offset)
    : archiveManager(manager)
    , settings(store)
    , utcOffset(std::move(offset))
{
}

void PlanHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    // Set before anything can fail, so error answers carry it too. A stored plan would go stale as
    // recording goes on.
    response.set("Cache-Control", "no-store");
    try {
        SpanQuery query;
        if (!admit(request, response, archiveManager && settings, "Use GET.", query))
            return;
        const ExportPlan plan =
            archiveManager->planExportSpan(query.channel, query.mediaKind, query.from, query.to, utcOffset);
        const std::string name = channelDisplayName(settings, query.channel);
        // Only an accepted plan gets a name; planToJson does not write it for a refused one.
        const std::string fileName = plan.ok ? exportFileName(name, plan.from, plan.to, plan.ext, utcOffset) : "";
        sendJson(response, HTTPResponse::HTTP_OK, planToJson(plan, query.channel, name, query.media, fileName, utcOffset));
    } catch (const std::exception& e) {
        LOG_ERROR(apiLogger(), "Export plan failed: " + escapeForLog(exceptionText(e)));
        // Once headers have gone out, a second answer would land in the middle of the first.
        if (!response.sent())
            sendSpanError(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, SpanErrorCode::Internal,
                          "The export plan could not be made.");
    }
}

void DownloadHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    std::string channel;
    try {
        SpanQuery query;
        if (!admit(request, response, archiveManager && settings, "Use GET to download a range.", query))
            return;
        // The channel is text from the request, so it is escaped once here for both log lines that
        // use it.
        channel = escapeForLog(query.channel);
        const ExportPlan plan =
            archiveManager->planExportSpan(query.channel, query.mediaKind, query.from, query.to, utcOffset);
        // Still before the export's own headers, so the refusal goes out as plain JSON with a
        // matching status.
        if (!plan.ok)
            return sendSpanError(response, httpStatusForNote(plan.errorCode), plan.errorCode, plan.error);
        const std::string fileName = exportFileName(channelDisplayName(settings, query.channel), plan.from, plan.to,
                                                    plan.ext, utcOffset);
        // The level is tested first to spare building the text when it would not be logged.
        if (apiLogger().information())
            apiLogger().information("Export span " + channel + " " + isoLocalTimestamp(plan.from, utcOffset) + " .. "
                                    + isoLocalTimestamp(plan.to, utcOffset) + ": " + plan.ext + ", "
                                    + formatDuration(plan.durationSecs) + ", " + std::to_string(plan.probes.size())
                                    + " segment(s), " + std::to_string(plan.gaps.size()) + " gap(s), "
                                    + sizeText(plan));

        response.setContentType(mimeTypeForKind(plan.kind));
        response.set("Content-Disposition", contentDisposition(fileName));
        response.set("Cache-Control", "no-store");
        // Must come before the first byte is sent and before the sink copies the socket's send
        // timeout.
        limitStalledWrites(request);
        std::string error;
        bool written = false;
        if (plan.sizeExact) {
            // A broken download resumes with a range of the same file: one whose plan came
            // out otherwise (a segment grew meanwhile) has another tag, and If-Range then
            // asks for the whole new file.
            const std::string tag = spanEntityTag(plan);
            std::optional<std::string> rangeHeader;
            // Without an If-Range header the default makes the comparison true, so a plain Range
            // is honoured. A date in If-Range never equals the tag and leads to the whole file.
            if (request.has("Range") && request.get("If-Range", tag) == tag)
                rangeHeader = request.get("Range");
            const MediaRange range = evaluateMediaRange(rangeHeader, plan.sizeBytes);
            response.set("Accept-Ranges", "bytes");
            response.set("ETag", tag);
            // This answer has no body, so its length is set to 0 to let the client see where it
            // ends.
            if (range.kind == MediaRange::Kind::Unsatisfiable) {
                response.setStatusAndReason(HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE);
                response.set("Content-Range", range.contentRange());
                response.setContentLength64(0);
                response.send().flush();
                return;
            }
            const bool partial = range.kind == MediaRange::Kind::Partial;
            response.setStatusAndReason(partial ? HTTPResponse::HTTP_PARTIAL_CONTENT : HTTPResponse::HTTP_OK);
            if (partial)
                response.set("Content-Range", range.contentRange());
            response.setContentLength64(static_cast<Poco::Int64>(range.length()));
            // The body goes to the socket directly and not through the stream returned here, so
            // the headers must have left first or file bytes could overtake them.
            response.send().flush();
            // A request of another type throws here and ends in the handler below, which cuts the
            // connection because the headers are already out.
            Poco::Net::StreamSocket& socket = dynamic_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket();
            SocketBodyStream body(socket);
            // The sink's end is exclusive: bytes 200 to 299 of a 1000-byte file have length 100
            // and give the window 200 to 300. The writer still gets the whole plan; the window
            // picks the part.
            SocketExportSink sink(body, socket, range.start, range.start + range.length());
            // The flush counts towards success, since the last bytes may still be waiting in the
            // stream's buffer.
            written = archiveManager->writeExportSpan(plan, sink, &error) && body.flush();
        } else {
            // Only the last chunk tells the client an estimated length has been sent whole.
            response.setStatusAndReason(HTTPResponse::HTTP_OK);
            response.setChunkedTransferEncoding(true);
            // Everything passes through the response's own stream here, because each chunk needs
            // its length written around it; bytes sent straight to the socket would break that
            // framing.
            written = archiveManager->writeExportSpan(plan, response.send(), &error);
        }
        if (written)
            return;
        LOG_ERROR(apiLogger(), "Export span " + channel + " failed: " + escapeForLog(error.empty() ? "unknown error" : error));
        // The status line has already said success, so breaking off is the only way left to tell
        // the client that the file is incomplete.
        endConnectionEarly(request);
    } catch (const std::exception& e) {
        LOG_ERROR(apiLogger(), "Export span failed: " + escapeForLog(exceptionText(e)));
        if (!response.sent())
            sendSpanError(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, SpanErrorCode::Internal,
                          "The export could not be made.");
        else
            endConnectionEarly(request);
    }
}

} // namespace exportspan
