/*
 * Finds a web file by its request path and answers with its stored bytes, unscrambled but still
 * compressed. The lookup table is shared by all requests, while each answer works on a buffer of
 * its own.
 */
#include "remote/EmbeddedFiles.h"

#include "remote/AssetScrambleTable.h"

#include <Poco/Net/HTTPServerResponse.h>

#include <memory>

const std::unordered_map<std::string, EmbeddedFile>& embeddedFiles()
{
    static const std::unordered_map<std::string, EmbeddedFile> table = [] {
        std::unordered_map<std::string, EmbeddedFile> map;
        map.reserve(embeddedFileEntryCount);
        // When two rows share a path, emplace keeps the first.
        for (std::size_t i = 0; i < embeddedFileEntryCount; ++i)
            map.emplace(embeddedFileEntries[i].path, embeddedFileEntries[i].file);
        return map;
    }();
    return table;
}

const EmbeddedFile* findEmbeddedFile(const std::string& path)
{
    const auto& table = embeddedFiles();
    const auto it = table.find(path);
    return it == table.end() ? nullptr : &it->second;
}

EmbeddedFileHandler::EmbeddedFileHandler(const EmbeddedFile& f)
    : file(f)
{
}

void EmbeddedFileHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response)
{
    // The stored bytes are constant, so they are unscrambled into a copy.
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[file.size]);
    scrambleAsset(file.data, buffer.get(), file.size);
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
    response.setContentType(file.contentType);
    if (file.gzip)
        response.set("Content-Encoding", "gzip");
    response.set("Cache-Control", file.immutable ? "public, max-age=31536000, immutable" : "no-cache, must-revalidate");
    // Browsers offer shared memory between threads only to pages sent with both this header and
    // the next.
    response.set("Cross-Origin-Opener-Policy", "same-origin");
    response.set("Cross-Origin-Embedder-Policy", "require-corp");
    // This sends the headers as well, so they must all be set before it.
    response.sendBuffer(buffer.get(), file.size);
}
