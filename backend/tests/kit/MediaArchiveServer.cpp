/*
 * Builds the settings for a web server over a generated archive and forms the request paths that
 * name files in it. The members start in declaration order, since the server needs the archive's
 * folder and the client the server's port.
 */
#include "kit/MediaArchiveServer.h"

#include <Poco/URI.h>

namespace kit {

namespace {

WebTestServer::Options optionsFor(const ArchiveFixture& archive, const std::string& channels,
                                  const std::string& archiveDir)
{
    WebTestServer::Options options;
    options.withEngine = false;
    options.settingsJson = "{\"archiveDir\": \"" + (archiveDir.empty() ? archive.archiveDir() : archiveDir)
        + "\", \"channels\": " + channels + "}";
    return options;
}

} // namespace

MediaArchiveServer::MediaArchiveServer(const std::string& channels, const std::string& archiveDir)
    : archive(channels)
    , server(optionsFor(archive, channels, archiveDir))
    , client(server.port())
{
}

std::string MediaArchiveServer::withPath(const std::string& route, const std::string& path)
{
    std::string encoded;
    // Escaping these characters keeps the path one query value: "/a b&c.ts" becomes
    // "/a%20b%26c.ts".
    Poco::URI::encode(path, "?#&+=;", encoded);
    return route + "?path=" + encoded;
}

} // namespace kit
