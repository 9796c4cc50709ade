#pragma once
#include "kit/ArchiveFixture.h"
#include "kit/HttpTestClient.h"
#include "kit/WebTestServer.h"

#include <string>

namespace kit {

// The web port over a generated archive, for the archive and media routes: an
// ArchiveFixture's folders, a WebTestServer (no audio engine) whose settings name the
// fixture's archive folder (or `archiveDir`) and the channels given, and a loopback client.
class MediaArchiveServer {
public:
    explicit MediaArchiveServer(const std::string& channels = R"({"ch1": {"enabled": false}})",
                                const std::string& archiveDir = "");

    // <route>?path=<path>, the path percent-encoded as a browser would send it.
    static std::string withPath(const std::string& route, const std::string& path);
    HttpReply getPath(const std::string& route, const std::string& path, const HttpHeaderList& headers = {}) const
    {
        return client.get(withPath(route, path), headers);
    }

    ArchiveFixture archive;
    WebTestServer server;
    HttpTestClient client;
};

} // namespace kit
