#pragma once
#include <map>
#include <string>

class SettingsStore;

// Which archive file a media request means. The web UI names a segment by its channel and
// its place below the channel's archive folder ("channel" and "segment", the date folder and
// the file name: 2026-12-01/10-00-00.wav), so that no address it shows or sends carries a
// path of the server; the server resolves it. The full path in the parameter the route has
// always taken (`pathParameter`) still works for other clients. Pure: the file itself is
// opened, and checked against the archive, by the caller.
struct MediaAddress {
    std::string path;    // the file's full path; empty when the request names none
    std::string channel; // the channel of a request by channel and segment; else empty
    std::string segment; // its date folder and file name
    // The query that names the same file, for the addresses a playlist points to.
    std::string query() const;
};

// A segment given by channel must be exactly "<date folder>/<file name>": two plain names
// (no "." or "..", no further "/"), so that it can only name a file of the channel's day
// folders.
MediaAddress mediaAddressOf(const std::map<std::string, std::string>& query, const std::string& pathParameter,
                            const SettingsStore* settings);

