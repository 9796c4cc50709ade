#pragma once
#include "archive/ArchiveLocalTime.h"
#include "archive/ExportPlan.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPRequestHandler.h>

#include <string>

class ArchiveManager;
class SettingsStore;

// The span export on the web port: GET /api/export/span/plan answers, as JSON, what an
// export of a local-time span of one channel would hold (segments, gaps, notes, size, file
// name) without writing anything; GET /api/export/span streams that file. Both take
// channel, from, to (local date-times of this machine's zone) and media ("audio" or
// "video"). One handler object per request, made by the router behind the login gate; it
// runs on the HTTP pool thread, keeps nothing between requests, and holds the archive
// manager and the settings store (not owned, either may be null) and its own copy of the
// local UTC offset. Logs through "Api".
namespace exportspan {

// What both routes hold: the archive manager and the settings store (not owned, either may
// be null) and an own copy of the local UTC offset.
class SpanHandler : public Poco::Net::HTTPRequestHandler {
public:
    SpanHandler(ArchiveManager* archiveManager, SettingsStore* settings, UtcOffsetFn utcOffset);

protected:
    ArchiveManager* archiveManager;
    SettingsStore* settings;
    UtcOffsetFn utcOffset;
};

class PlanHandler : public SpanHandler {
public:
    using SpanHandler::SpanHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

// Sends the headers (with the exact length for WAV, MPEG audio and MPEG-TS; chunked for Ogg,
// whose size is only estimated) before the first byte, then writes straight onto the
// connection, the segments' bytes moved by the kernel from their files. A file of exact
// length is also served in part: a Range header (its first range; one that cannot be read is
// ignored) gets 206 with that part, or 416 past the end, and an If-Range that is not the
// answer's ETag gets the whole file. A download that fails after its headers has its
// connection shut down, so the client never takes a short file for a whole one.
class DownloadHandler : public SpanHandler {
public:
    using SpanHandler::SpanHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

} // namespace exportspan

// The query both routes read.
struct SpanQuery {
    std::string channel;
    std::string media = "audio";
    SpanMediaKind mediaKind = SpanMediaKind::Audio;
    LocalTimeFields from;
    LocalTimeFields to;
};

// False with the errorCode (BadRequest, BadTime) and the text of the first problem.
bool parseSpanQuery(const Poco::Net::HTTPServerRequest& request, SpanQuery& query, SpanErrorCode& errorCode,
                    std::string& error);
// The configured name of the channel, else its id.
std::string channelDisplayName(SettingsStore* settings, const std::string& channel);
// "YYYY-MM-DDTHH:MM:SS.mmm" in local time.
std::string isoLocalTimestamp(double t, const UtcOffsetFn& utcOffset);
// <name>_<from date>_<from time>_to_[<to date, when another>_]<to time>.<ext>
std::string exportFileName(const std::string& name, double from, double to, const std::string& ext,
                           const UtcOffsetFn& utcOffset);
// The name with the characters no file system takes replaced, trailing dots and spaces and
// leading spaces removed.
std::string sanitizeFileName(const std::string& text);
// attachment; filename="<ASCII form>"; filename*=UTF-8''<percent-encoded form>
std::string contentDisposition(const std::string& fileName);
std::string mimeTypeForKind(SpanExportKind kind);
// The status of a download whose plan was refused with `errorCode`.
int httpStatusForNote(SpanErrorCode errorCode);
// {"error":...,"errorCode":...,"ok":false}
std::string spanErrorJson(SpanErrorCode errorCode, const std::string& error);
// The strong entity tag of an exact-length export: the same while the plan takes the same
// bytes of the same segments (a segment that grew or a gap that was filled changes it).
std::string spanEntityTag(const ExportPlan& plan);
std::string planToJson(const ExportPlan& plan, const std::string& channel, const std::string& name,
                       const std::string& media, const std::string& fileName, const UtcOffsetFn& utcOffset);
