#pragma once
#include "remote/AppContext.h"

#include <Poco/Net/HTTPRequestHandler.h>

// The archive browsing handlers of the web port: read-only JSON answers, one request each
// on its pool thread, any method. Nothing is written and nothing survives the request.

// /api/segments/dates?channel=<id>: the channel's recording days, newest first, as
// [{"date", "segmentCount"}]. Uses only the context's archive manager (may be null).
class ApiSegmentDatesHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiSegmentDatesHandler(const AppContext& context);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppContext ctx;
};

// /api/segments/list?channel=<id>&date=<YYYY-MM-DD>: at most 100 segments of that day (of
// every day when the date is empty), newest first, as [{"date", "durationSeconds", "format",
// "isVideo", "path", "sizeBytes", "time"}]; the duration is read from the file's content (0
// when unreadable), so a timeline can draw a short or growing segment at its real length. Uses only the context's archive manager (may be null).
class ApiSegmentsListHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiSegmentsListHandler(const AppContext& context);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppContext ctx;
};

// /api/browse/dir?path=<folder>: the server's folders, for picking an archive or recording
// folder. Without a path, the mount points of the machine's storage (local disks and
// network shares); with one, {"current", "parent", "dirs"} of a folder on local storage,
// hidden (dot) folders and files left out. Folders on network shares, in the kernel's views
// (/proc, /sys, /dev) and relative paths are refused with 403.
class ApiBrowseDirHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};
