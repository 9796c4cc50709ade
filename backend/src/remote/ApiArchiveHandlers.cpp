/*
 * Answers three read-only questions in JSON: on which days a channel recorded, which segments it
 * has, and which folders the server offers. The handlers share one path: take the query
 * parameters, ask the archive manager or the file system, build a Poco array or object, and pass
 * its text to sendJson. The two segment handlers answer an empty array when the manager or the
 * channel is absent. The folder handler resolves links and looks up the mount before it lists
 * anything, and it is the only one that refuses a request.
 */
#include "remote/ApiArchiveHandlers.h"

#include "archive/ArchiveManager.h"
#include "core/ArchivePaths.h"
#include "core/Log.h"
#include "core/TextUtil.h"
#include "platform/MountPoints.h"
#include "remote/ApiFrame.h"
#include "remote/RequestWarnings.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <set>

using Poco::Net::HTTPResponse;

namespace {

// Also bounds the work of one request, since a duration is determined for every segment listed.
constexpr size_t kListLimit = 100;

Poco::Logger& apiLogger()
{
    return Poco::Logger::get("Api");
}

// "/a/b/" gives "/a/"; the root has no parent.
std::string parentFolder(const std::string& folderForm)
{
    if (folderForm.size() <= 1)
        return std::string();
    // The search starts just before the closing slash: in "/a/b/" (5 characters) it begins at
    // index 3 and finds the slash at 2, so 3 characters are kept. The check above is needed
    // because size - 2 would wrap around for a shorter text.
    return folderForm.substr(0, folderForm.find_last_of('/', folderForm.size() - 2) + 1);
}

// The real path of the nearest existing folder at or above an absolute path, so that a
// folder that does not exist yet is judged by the storage it would be made on.
std::string realPathOfNearest(std::string folderForm)
{
    // Each failed try drops the last folder, so the loop ends at "/" at the latest. With only /srv
    // present, "/srv/new/deep/" is resolved at the third try. A failure for another reason than
    // absence, such as missing rights, also moves up.
    while (true) {
        // Given a null buffer, realpath allocates the result with malloc, so it is copied and
        // freed here.
        if (char* resolved = ::realpath(folderForm.c_str(), nullptr)) {
            std::string real(resolved);
            std::free(resolved);
            return real;
        }
        if (folderForm.size() <= 1)
            return std::string();
        folderForm = parentFolder(folderForm);
    }
}

// An absolute path (not "//...", the form of network shares elsewhere) whose folder lies on
// local storage, links resolved.
bool isLocalFolderPath(const std::string& path, const std::string& folderForm)
{
    // Decided on the text alone, before the file system is touched: "music" and "//host/share"
    // both fail here.
    if (path.empty() || path[0] != '/' || (path.size() > 1 && path[1] == '/') || folderForm.empty())
        return false;
    // Links have to be resolved before the mount lookup: a link on a local disk may lead to a
    // network share, and its own name would be judged by the disk it lies on.
    const std::string real = realPathOfNearest(folderForm);
    return !real.empty() && platform::storageKindOf(platform::readMountPoints(), real) == platform::FileSystemKind::Local;
}

// The mount points of local and network storage in the kernel's order, each once, in
// folder form.
Poco::JSON::Array storageRoots()
{
    Poco::JSON::Array roots;
    const std::vector<platform::MountPoint> mounts = platform::readMountPoints();
    std::set<std::string> seen;
    for (const platform::MountPoint& mount : mounts) {
        // A mount point can also be a single file (a bind mount), which could not be browsed.
        if (platform::storageKindOf(mounts, mount.path) == platform::FileSystemKind::Kernel || !isFolder(mount.path))
            continue;
        const std::string root = absoluteFolderForm(mount.path);
        if (seen.insert(root).second)
            roots.add(root);
    }
    return roots;
}

} // namespace

ApiSegmentDatesHandler::ApiSegmentDatesHandler(const AppContext& context)
    : ctx(context)
{
}

void ApiSegmentDatesHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                           Poco::Net::HTTPServerResponse& response)
{
    const std::string channel = queryParameters(request)["channel"];
    Poco::JSON::Array list;
    if (ctx.archiveManager && !channel.empty()) {
        for (const SegmentDateCount& day : ctx.archiveManager->listSegmentDates(channel)) {
            // The array keeps the shared pointer, not a copy, so each day needs an object of its
            // own; a reused one would show the last day in every entry.
            Poco::JSON::Object::Ptr item = new Poco::JSON::Object;
            item->set("date", day.date);
            item->set("segmentCount", day.count);
            list.add(item);
        }
    }
    sendJson(response, HTTPResponse::HTTP_OK, toJsonText(list));
}

ApiSegmentsListHandler::ApiSegmentsListHandler(const AppContext& context)
    : ctx(context)
{
}

void ApiSegmentsListHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                           Poco::Net::HTTPServerResponse& response)
{
    auto parameters = queryParameters(request);
    // Refers into the map, which therefore has to outlive it. Looking up "date" below may insert
    // an element, but std::map keeps references valid when it does.
    const std::string& channel = parameters["channel"];
    Poco::JSON::Array list;
    if (ctx.archiveManager && !channel.empty()) {
        const std::vector<SegmentEntry> segments = ctx.archiveManager->listSegments(channel, parameters["date"], kListLimit);
        // Matched to the segments by index, so neither list may be sorted or filtered on its own
        // before the loop.
        const std::vector<double> durations = ctx.archiveManager->segmentDurations(segments);
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const SegmentEntry& segment = segments[i];
            Poco::JSON::Object::Ptr item = new Poco::JSON::Object;
            item->set("path", segment.path);
            item->set("date", segment.date);
            item->set("time", segment.name);
            item->set("sizeBytes", segment.sizeBytes);
            item->set("isVideo", segment.isVideo);
            item->set("format", segment.ext);
            // Where the file lies below the channel's archive folder, by which the screens
            // name it: they show and send no path of the server.
            item->set("segment", segment.date + "/" + segment.path.substr(segment.path.find_last_of('/') + 1));
            // Rounded to milliseconds: 12.34567 becomes 12345.67, then 12346, then 12.346.
            item->set("durationSeconds", std::round(durations[i] * 1000) / 1000);
            list.add(item);
        }
    }
    sendJson(response, HTTPResponse::HTTP_OK, toJsonText(list));
}

void ApiBrowseDirHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    const std::string path = queryParameters(request)["path"];
    Poco::JSON::Object answer;
    if (path.empty()) {
        answer.set("current", std::string());
        answer.set("parent", std::string());
        answer.set("dirs", storageRoots());
        return sendJson(response, HTTPResponse::HTTP_OK, toJsonText(answer));
    }
    const std::string current = absoluteFolderForm(path);
    // Comes before the existence check, so a path on a network share gets 403 whether or not the
    // folder exists. A missing folder under a local one passes here and is answered below with 200
    // and an "error" member.
    if (!isLocalFolderPath(path, current)) {
        requestWarning(request, apiLogger(), "Refusing to browse non-local path '" + escapeForLog(path) + "'");
        return sendJson(response, HTTPResponse::HTTP_FORBIDDEN, jsonError("Only local drives can be browsed"));
    }
    if (!isFolder(current)) {
        answer.set("error", std::string("Directory not found"));
        return sendJson(response, HTTPResponse::HTTP_OK, toJsonText(answer));
    }
    answer.set("current", current);
    answer.set("parent", parentFolder(current));
    // If the folder cannot be opened or read to its end, the answer keeps "current" and "parent"
    // and gains "error"; "dirs" is set last, so no partial list is sent.
    try {
        std::vector<std::string> names;
        for (Poco::DirectoryIterator it(current), end; it != end; ++it) {
            // One entry that cannot be examined, such as a link whose target is gone, costs only
            // itself and not the whole listing.
            try {
                if (it->isDirectory() && !it->isHidden())
                    names.push_back(it.name());
            } catch (const Poco::Exception& e) {
                LOG_INFO(apiLogger(), "Skipping unreadable directory entry: " + escapeForLog(exceptionText(e)));
            }
        }
        // The iterator gives no useful order. This one compares bytes, so "Zoo" comes before
        // "alpha".
        std::sort(names.begin(), names.end());
        Poco::JSON::Array dirs;
        for (const std::string& name : names)
            dirs.add(name);
        answer.set("dirs", dirs);
    } catch (const Poco::Exception& e) {
        answer.set("error", std::string(e.name()));
    } catch (const std::exception& e) {
        answer.set("error", std::string(e.what()));
    }
    sendJson(response, HTTPResponse::HTTP_OK, toJsonText(answer));
}
