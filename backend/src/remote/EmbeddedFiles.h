#pragma once
#include <Poco/Net/HTTPRequestHandler.h>

#include <cstddef>
#include <string>
#include <unordered_map>

// The web user interface, built into the program: each file stored as its gzip stream,
// scrambled (see AssetScrambleTable.h), and sent to the browser still compressed. No file of
// the interface is read from disk.

// One stored file. The bytes are constant data of the program.
struct EmbeddedFile {
    const unsigned char* data = nullptr;
    std::size_t size = 0; // of the stored (gzip) bytes
    const char* contentType = "";
    bool immutable = false; // a content-hashed asset name: cached for a year
    bool gzip = true;
};

// One row of the table that the build generates from the web UI's build output.
struct EmbeddedFileEntry {
    const char* path; // the request path, "/index.html", "/assets/index-<hash>.js", ...
    EmbeddedFile file;
};
extern const EmbeddedFileEntry embeddedFileEntries[];
extern const std::size_t embeddedFileEntryCount;

// The table by request path; built once, on first use, and never changed afterwards, so any
// number of threads read it without a lock.
const std::unordered_map<std::string, EmbeddedFile>& embeddedFiles();

// Exact, case-sensitive lookup; null when the path is not a key.
const EmbeddedFile* findEmbeddedFile(const std::string& path);

// Serves one embedded file (any method; the server drops the body of a HEAD answer): 200,
// its type, the gzip encoding, the cache policy and the cross-origin isolation headers,
// whatever the request's Accept-Encoding or conditional headers say.
class EmbeddedFileHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit EmbeddedFileHandler(const EmbeddedFile& file);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    EmbeddedFile file;
};
