// The embedded web files as a browser gets them, compared with the files they were built
// from, and the build step that embeds them.
#include "kit/HttpTestClient.h"
#include "kit/TempDir.h"
#include "kit/WebTestServer.h"
#include "remote/EmbeddedFiles.h"

#include <Poco/InflatingStream.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

namespace {

// Fetches the embedded files over HTTP, unpacks them and compares them with their sources, which
// it finds through a list the build leaves in its folder. That list drives the test of every file,
// while a separate test pins the table's names and size so that neither can quietly shrink. A
// second fixture runs the generator program on small temporary folders and reads the source text
// it writes and the errors it reports.
const std::string kBuildDir = VEXMORA_TEST_BUILD_DIR "/..";

// Unpacks a whole reply body in memory.
std::string gunzip(const std::string& data)
{
    std::istringstream in(data);
    // The gzip mode must be named, since the stream otherwise expects the zlib format, whose
    // header is different.
    Poco::InflatingInputStream inflater(in, Poco::InflatingStreamBuf::STREAM_GZIP);
    std::ostringstream out;
    out << inflater.rdbuf();
    return out.str();
}

// Request path -> source file, as the build embedded them.
std::map<std::string, std::string> manifest()
{
    std::map<std::string, std::string> out;
    // A missing list reads as empty text and gives an empty map, which the comparison of counts in
    // the table test then reports.
    std::istringstream in(kit::readFileOrEmpty(kBuildDir + "/web/embedded-files.txt"));
    std::string line;
    while (std::getline(in, line)) {
        // Each entry is the request path, a tab and the source path. Lines without a tab are
        // skipped.
        const size_t tab = line.find('\t');
        if (tab != std::string::npos)
            out[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return out;
}

// The style sheet, under the hashed name of the build.
std::string styleSheetPath()
{
    // The hash changes with the style sheet's content, so the name has to be looked up and cannot
    // be written into the test.
    for (const auto& entry : manifest())
        if (std::regex_match(entry.first, std::regex("/assets/index-[A-Za-z0-9_-]+\\.css")))
            return entry.first;
    // Reached only when the list names no hashed style sheet.
    return "/assets/index.css";
}

// Picks the type by the extension with its dot, so "/assets/index-AbC123.js" is looked up as
// ".js". An unknown extension gives a text that no real header matches, which makes the comparison
// fail and name the cause.
std::string expectedType(const std::string& path)
{
    static const std::map<std::string, std::string> types = {
        {".js", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".woff2", "font/woff2"},                  {".svg", "image/svg+xml"},
        {".html", "text/html; charset=utf-8"},
    };
    const auto it = types.find(std::filesystem::path(path).extension().string());
    return it == types.end() ? "(unexpected extension)" : it->second;
}

// The server has to be declared before the client, which takes its port.
class EmbeddedFilesIT : public ::testing::Test {
protected:
    WebTestServer server;
    HttpTestClient client{server.port()};
};

// Eleven fixed names and seven hashed ones make up the eighteen. A file added to or dropped from
// the UI needs a change to these lists and to the total.
TEST_F(EmbeddedFilesIT, TableHoldsTheEighteenFilesOfTheUi)
{
    std::vector<std::string> fixed = {"/vexmora.svg",
                                      "/favicon.svg",
                                      "/index.html",
                                      "/kelvanto.svg",
                                      "/manual/user_manual_de.html",
                                      "/manual/user_manual_en.html",
                                      "/manual/user_manual_es.html",
                                      "/manual/user_manual_fr.html",
                                      "/manual/user_manual_it.html",
                                      "/manual/user_manual_nl.html",
                                      "/manual/user_manual_pt.html"};
    for (const std::string& path : fixed)
        EXPECT_NE(findEmbeddedFile(path), nullptr) << path;
    // Names with a hash in them can only be matched by pattern.
    const std::vector<std::regex> assets = {
        std::regex("/assets/index-[A-Za-z0-9_-]+\\.js"),
        std::regex("/assets/index-[A-Za-z0-9_-]+\\.css"),
        std::regex("/assets/inter-latin-wght-italic-[A-Za-z0-9_-]+\\.woff2"),
        std::regex("/assets/inter-latin-wght-normal-[A-Za-z0-9_-]+\\.woff2"),
        // The stream players, loaded when a preview starts, and the archive's video player
        // (with the light hls.js), loaded when a video hour is opened.
        std::regex("/assets/hls-[A-Za-z0-9_-]+\\.js"),
        std::regex("/assets/mpegts-[A-Za-z0-9_-]+\\.js"),
        std::regex("/assets/VideoPlayer-[A-Za-z0-9_-]+\\.js"),
    };
    for (const std::regex& pattern : assets) {
        size_t matches = 0;
        // A file counts only if its name matches and it is marked immutable, so a hashed file
        // without the mark shows up as zero matches.
        for (const auto& [path, file] : embeddedFiles())
            matches += std::regex_match(path, pattern) && file.immutable;
        // Exactly one: zero means a missing file, two would mean that an older build's file was
        // embedded beside the new one.
        EXPECT_EQ(matches, 1u);
    }
    // With every listed name found above, the total rules out any further file.
    EXPECT_EQ(embeddedFiles().size(), 18u);
    // The next test walks the build's list, so a shorter list would leave files unchecked.
    EXPECT_EQ(manifest().size(), embeddedFiles().size());
}

// Checks the bytes as well as the headers: the body must unpack to exactly the content of the
// source file.
TEST_F(EmbeddedFilesIT, EveryFileIsServedCompressedWithItsHeaders)
{
    for (const auto& [path, source] : manifest()) {
        SCOPED_TRACE(path);
        const EmbeddedFile* file = findEmbeddedFile(path);
        ASSERT_NE(file, nullptr);
        // No Accept-Encoding at all: the stored gzip stream comes anyway.
        const HttpReply reply = client.get(path);
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(reply.reason, "OK");
        EXPECT_EQ(reply.header("Content-Type"), expectedType(path));
        EXPECT_EQ(reply.header("Content-Encoding"), "gzip");
        // The size in the table is that of the compressed data, which is also what Content-Length
        // has to state.
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(file->size));
        EXPECT_EQ(reply.body.size(), file->size);
        // rfind with position 0 looks only at the start of the path, so this is a prefix test.
        const bool asset = path.rfind("/assets/", 0) == 0;
        // A hashed name gets a new hash when its content changes, so browsers may keep it for a
        // year (31536000 seconds). The other files keep their names across builds and must be
        // asked for again.
        EXPECT_EQ(reply.header("Cache-Control"),
                  asset ? "public, max-age=31536000, immutable" : "no-cache, must-revalidate");
        // Together these two headers make the page cross-origin isolated, which browsers require
        // for features such as SharedArrayBuffer.
        EXPECT_EQ(reply.header("Cross-Origin-Opener-Policy"), "same-origin");
        EXPECT_EQ(reply.header("Cross-Origin-Embedder-Policy"), "require-corp");
        // Without ETag and Last-Modified a browser has nothing to ask a conditional request with.
        EXPECT_FALSE(reply.hasHeader("ETag"));
        EXPECT_FALSE(reply.hasHeader("Last-Modified"));
        EXPECT_EQ(gunzip(reply.body), kit::readFileOrEmpty(source));
    }
}

// The first two variants refuse gzip and the last two are conditional requests that could invite a
// 304. All must get the same full compressed reply as a request without extra headers.
TEST_F(EmbeddedFilesIT, RequestHeadersChangeNothing)
{
    const std::string css = styleSheetPath();
    const HttpReply plain = client.get(css);
    ASSERT_EQ(plain.status, 200);
    const std::vector<HttpHeaderList> variants = {
        {{"Accept-Encoding", "identity"}},
        {{"Accept-Encoding", "gzip;q=0, br"}},
        {{"If-None-Match", "*"}},
        {{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}},
    };
    for (const HttpHeaderList& headers : variants) {
        SCOPED_TRACE(headers[0].first + ": " + headers[0].second);
        const HttpReply reply = client.get(css, headers);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Encoding"), "gzip");
        EXPECT_EQ(reply.body, plain.body);
    }
}

TEST_F(EmbeddedFilesIT, HeadGetsTheHeaderLinesWithoutBody)
{
    const HttpReply get = client.get("/index.html");
    HttpTestRequest request;
    request.method = "HEAD";
    request.target = "/index.html";
    const HttpReply head = client.send(request);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // For HEAD the length is that of the body a GET would send, not zero.
    EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length"));
    for (const char* name : {"Content-Type", "Content-Encoding", "Cache-Control", "Cross-Origin-Opener-Policy",
                             "Cross-Origin-Embedder-Policy"})
        EXPECT_EQ(head.header(name), get.header(name)) << name;
}

// The bodies are compared in their compressed form, which is enough since the same stored file
// must come back.
TEST_F(EmbeddedFilesIT, IndexPageAnswersForTheRootAndTheEmbedModes)
{
    const std::string index = client.get("/index.html").body;
    // Covers the root, the bare /api path with and without a query, a name in other case and a
    // manual page that does not exist.
    for (const std::string target : {"/", "/api", "/api/", "/api?mode=recording", "/INDEX.HTML", "/manual/x.html"})
        EXPECT_EQ(client.get(target).body, index) << target;
    // Guards the loop above, which would also pass if the server answered every path with the
    // index page.
    EXPECT_NE(client.get("/favicon.svg").body, index);
}

// The build step itself: the generator run on a folder of its own.
class EmbedGeneratorIT : public ::testing::Test {
protected:
    kit::TempDir folder;
    const std::string tool = kBuildDir + "/vexmora_embed_generator";

    // Passes the input folder, the source file to write and a list file beside it. Zero means
    // success; any other value is the raw result of std::system, not the generator's exit code.
    // The error text is overwritten by each run, so read it before the next one.
    int generate(const std::string& output)
    {
        const std::string command = tool + " " + folder.file("in") + " " + folder.file(output) + " "
            + folder.file(output + ".txt") + " 2>" + folder.file("stderr.txt");
        return std::system(command.c_str());
    }
};

// The generated source must depend on nothing but the input files. The output's own name or the
// time of the run would make the two results differ.
TEST_F(EmbedGeneratorIT, SameFilesGiveTheSameSourceAndNamesComeFromTheFolder)
{
    // Without this, a tool that was not built would look like a generator that failed.
    ASSERT_TRUE(std::filesystem::exists(tool)) << tool;
    folder.write("in/index.html", "<!doctype html><p>hello</p>");
    folder.write("in/assets/index-AbC123.js", "console.log(1);");
    // Files whose names start with a dot must be left out; the search for "hidden" below checks
    // it.
    folder.write("in/.hidden.txt", "not embedded");
    ASSERT_EQ(generate("a.cpp"), 0) << kit::readFileOrEmpty(folder.file("stderr.txt"));
    ASSERT_EQ(generate("b.cpp"), 0);
    const std::string a = kit::readFileOrEmpty(folder.file("a.cpp"));
    EXPECT_EQ(a, kit::readFileOrEmpty(folder.file("b.cpp")));
    EXPECT_NE(a.find(R"({"/assets/index-AbC123.js", {file0, file0Size, "text/javascript; charset=utf-8", true, true}})"),
              std::string::npos);
    EXPECT_NE(a.find(R"({"/index.html", {file1, file1Size, "text/html; charset=utf-8", false, true}})"),
              std::string::npos);
    EXPECT_EQ(a.find("hidden"), std::string::npos);
    EXPECT_EQ(a.find("hello"), std::string::npos); // compressed and scrambled, never in the clear

    // The counter-check: new content has to change the output, or the equality above would prove
    // little.
    folder.write("in/index.html", "<!doctype html><p>changed</p>");
    ASSERT_EQ(generate("c.cpp"), 0);
    EXPECT_NE(kit::readFileOrEmpty(folder.file("c.cpp")), a);
}

// Two refusals in turn, each with its reason on the error stream. The folder is kept between them,
// so the second run starts from the files of the first.
TEST_F(EmbedGeneratorIT, RefusesAFolderItCannotServe)
{
    ASSERT_TRUE(std::filesystem::exists(tool)) << tool;
    folder.write("in/assets/x.js", "1");
    EXPECT_NE(generate("a.cpp"), 0);
    EXPECT_NE(kit::readFileOrEmpty(folder.file("stderr.txt")).find("has no index.html"), std::string::npos);

    // Adding the page removes the first reason to refuse, which leaves data.bin as the only one.
    folder.write("in/index.html", "<p>");
    folder.write("in/data.bin", "1");
    EXPECT_NE(generate("b.cpp"), 0);
    EXPECT_NE(kit::readFileOrEmpty(folder.file("stderr.txt")).find("no content type known for data.bin"), std::string::npos);
    // A refused run leaves no source file behind that a build could go on to compile.
    EXPECT_FALSE(std::filesystem::exists(folder.file("b.cpp")));
}

} // namespace
