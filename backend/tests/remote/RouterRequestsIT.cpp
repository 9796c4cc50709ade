// Request bodies as the API frame reads them, and hostile requests that must get a clear
// answer without harming the server.
#include "kit/HttpTestClient.h"
#include "kit/LogCapture.h"
#include "kit/WebTestServer.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The 400 answer whenever the handler ends up without a channelId, whatever the cause: no body, a
// body that was not read as JSON, or an object that lacks the member. The log tells malformed and
// oversized bodies apart from the rest.
const std::string kMissing = "Missing channelId in request body";
// The stop handler reaches the engine only with a parsed body; an unknown channel then
// gives the engine's refusal.
const std::string kParsed = "Channel is not found";

// Builds a valid stop request of exactly the given size by padding an extra member. The head is 29
// characters and the tail 2, so 1048576 gives 1048545 times 'a'. The size must be at least 31:
// below that the unsigned subtraction wraps around to a huge count.
std::string bodyOfSize(size_t size)
{
    const std::string head = R"({"channelId":"nosuch","pad":")";
    const std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

class JsonBodyIT : public ::testing::Test {
protected:
    WebTestServer server;
    HttpTestClient client{server.port()};
    // Collects the lines of the "Api" log source for the whole test, so the tests compare counts
    // or search for a text rather than expect an empty log.
    kit::LogCapture apiLog{{"Api"}};
};

// Three outcomes are told apart. A content type other than application/json, which is matched
// case-sensitively and may have parameters, means that the body is ignored without a warning.
// Valid JSON that is not an object is treated the same way. Text that does not parse also ends in
// kMissing, but leaves one warning in the log.
TEST_F(JsonBodyIT, ContentTypeAndShapeDecide)
{
    struct Case {
        std::string contentType; // empty: no header
        std::string body;
        std::string error;
        // Only the start of the line is given, since the parser's own message follows it.
        std::string warning; // empty: no warning on "Api"
    };
    const std::vector<Case> cases = {
        {"application/json", R"({"channelId":"nosuch"})", kParsed, ""},
        {"application/json; charset=utf-8", R"({"channelId":"nosuch"})", kParsed, ""},
        {"application/json", " \r\n{\"channelId\":\"nosuch\"}", kParsed, ""},
        {"Application/JSON", R"({"channelId":"nosuch"})", kMissing, ""},
        {"text/json", R"({"channelId":"nosuch"})", kMissing, ""},
        {"text/plain", R"({"channelId":"nosuch"})", kMissing, ""},
        {"application/jso", R"({"channelId":"nosuch"})", kMissing, ""},
        {"", R"({"channelId":"nosuch"})", kMissing, ""},
        {"application/json", "", kMissing, ""},
        {"application/json", R"(["channelId"])", kMissing, ""},
        {"application/json", R"("channelId")", kMissing, ""},
        {"application/json", "42", kMissing, ""},
        {"application/json", "{", kMissing, "Malformed JSON body: "},
        {"application/json", R"({"channelId":"nosuch"} trailing)", kMissing, "Malformed JSON body: "},
        {"application/json", R"({"other":1})", kMissing, ""},
        {"application/json", R"({"channelId":null})", "channelId must be a non-empty string", ""},
        {"application/json", R"({"channelId":""})", "channelId must be a non-empty string", ""},
        {"application/json", "{\"channelId\":\"nosuch\",\"x\":\"\\u0000\"}", kParsed, ""},
        {"application/json", std::string("{\"channelId\":\"a\0b\"}", 19), kMissing, "Malformed JSON body: "},
        {"application/json", "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}", kMissing,
         "Malformed JSON body: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contentType + " | " + c.body.substr(0, 60));
        // Taken anew for each row, as the capture still holds the warnings of the rows before.
        const size_t warnings = apiLog.lines().size();
        const HttpReply reply = client.post("/api/recording/stop", c.body, c.contentType);
        // An unknown channel is refused by the engine with 500; whatever stops before the engine
        // is a 400.
        EXPECT_EQ(reply.status, c.error == kParsed ? 500 : 400);
        EXPECT_EQ(reply.errorText(), c.error);
        const auto lines = apiLog.lines();
        if (c.warning.empty()) {
            EXPECT_EQ(lines.size(), warnings);
        } else {
            // An ASSERT, so that lines.back() below is not called on an empty list.
            ASSERT_EQ(lines.size(), warnings + 1);
            EXPECT_EQ(lines.back().text.rfind(c.warning, 0), 0u) << lines.back().text;
        }
    }
}

// The limit is inclusive: 1048576 bytes (1024 * 1024) are parsed, one byte more is not. An
// oversized body is then treated like a missing one, so the client sees a 400 with kMissing and
// only the log names the size as the cause.
TEST_F(JsonBodyIT, OneMebibyteIsTheLimit)
{
    const HttpReply atLimit = client.post("/api/recording/stop", bodyOfSize(1048576));
    EXPECT_EQ(atLimit.errorText(), kParsed);
    EXPECT_FALSE(apiLog.contains("oversized"));

    // The query is there to show that the log line quotes the whole request target, not just the
    // path.
    const HttpReply over = client.post("/api/recording/stop?big=1", bodyOfSize(1048577));
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(over.errorText(), kMissing);
    EXPECT_EQ(apiLog.count("Rejecting oversized request body on /api/recording/stop?big=1"), 1u);
}

TEST_F(JsonBodyIT, ChunkedBodiesAreReadWhole)
{
    const std::string body = R"({"channelId":"nosuch"})";
    HttpTestRequest request;
    request.method = "POST";
    request.target = "/api/recording/stop";
    request.headers = {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}};
    // Chunk sizes are hexadecimal: the body has 22 characters, 5 go into the first chunk and the
    // other 17 are announced as "11". The cut falls inside the key "channelId", so the JSON parses
    // only if the chunks are joined. A change of the body needs a new second size.
    request.body = "5\r\n" + body.substr(0, 5) + "\r\n" + "11\r\n" + body.substr(5) + "\r\n0\r\n\r\n";
    EXPECT_EQ((client.send(request)).errorText(), kParsed);

    request.body = "zz\r\nxx\r\n0\r\n\r\n"; // a broken chunk size: refused before any handler reads it
    const HttpReply broken = client.send(request);
    EXPECT_EQ(broken.status, 400);
    EXPECT_EQ(broken.errorText(), "Invalid chunk size");
}

TEST_F(JsonBodyIT, NoDeclaredLengthMeansNoBody)
{
    // HTTP/1.1: without Content-Length or chunked coding a request has no body, so the answer
    // must not wait for the client to close its side.
    const auto start = std::chrono::steady_clock::now();
    const HttpReply reply = client.raw("POST /api/recording/stop HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       "Content-Type: application/json\r\nConnection: close\r\n\r\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // The content type promises JSON, but with no body to read the handler answers as for an empty
    // one.
    EXPECT_EQ(reply.errorText(), kMissing);
}

// Sends hand-written bytes with client.raw, because many of these requests are ones a normal
// client would not produce.
class HostileRequestIT : public ::testing::Test {
protected:
    WebTestServer server;
    HttpTestClient client{server.port()};
    kit::LogCapture routerLog{{"AppRequestHandlerFactory"}};

    // Takes the request line without its line end. Each extra header must bring its own "\r\n",
    // since the last "\r\n" added here is the empty line that ends the header block.
    std::string request(const std::string& line, const std::string& headers = std::string())
    {
        return line + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n";
    }
};

TEST_F(HostileRequestIT, EachGetsAClearAnswerAndTheServerLivesOn)
{
    struct Case {
        std::string name;
        std::string bytes;
        int status;
        // Two special values are needed because an empty string already means "do not compare";
        // "-" demands that the answer has no body.
        std::string body; // checked when not empty ("-" for an empty body)
    };
    // 150 short headers with different names, about 2.4 kB together and so far smaller than the
    // single 9000-character value in the table: this row is about the number of headers, not their
    // size.
    const std::string many = [] {
        std::string h;
        for (int i = 0; i < 150; ++i)
            h += "X-Filler-" + std::to_string(i) + ": v\r\n";
        return h;
    }();
    const std::vector<Case> cases = {
        {"huge header value", request("GET /api/status HTTP/1.1", "X-Big: " + std::string(9000, 'x') + "\r\n"), 400,
         ""},
        {"too many headers", request("GET /api/status HTTP/1.1", many), 400, ""},
        {"huge request target", request("GET /" + std::string(17000, 'a') + " HTTP/1.1"), 400, ""},
        {"huge method", request(std::string(40, 'G') + " / HTTP/1.1"), 400, ""},
        {"not HTTP at all", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", 400, ""},
        {"dot-dot below assets", request("GET /assets/../index.html HTTP/1.1"), 501, "-"},
        {"dot-dot inside a name", request("GET /a..b HTTP/1.1"), 501, "-"},
        {"encoded dot-dot", request("GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1"), 200, ""},
        {"dot-dot under the API", request("GET /api/../../etc/passwd HTTP/1.1"), 404, ""},
        {"bad percent-escape in a file path", request("GET /%zz%0 HTTP/1.1"), 200, ""},
        {"bad percent-escape in an API path", request("GET /api/%zz HTTP/1.1"), 404,
         "{\"error\":\"Unknown API route: /api/%zz\",\"hint\":\"The embed mode is /api?mode=archive or "
         "/api?mode=recording\",\"ok\":false}"},
        {"bad percent-escape in a query", request("GET /api/devices?type=%zz HTTP/1.1"), 400,
         "{\"error\":\"malformed query string\"}"},
        {"NUL and control bytes in an API path",
         request(std::string("GET /api/x") + '\0' + "y\x01\x7f\xc3\xa9 HTTP/1.1"), 400,
         "{\"error\":\"Invalid request target\",\"ok\":false}"},
        {"bytes past ASCII in an API path", request("GET /api/x\xc3\xa9 HTTP/1.1"), 404,
         "{\"error\":\"Unknown API route: /api/x??\",\"hint\":\"The embed mode is /api?mode=archive or "
         "/api?mode=recording\",\"ok\":false}"},
        {"CR LF injection in the target", request("GET /api/x%0d%0aInjected:%20yes HTTP/1.1"), 404, ""},
        {"absolute-form target", request("GET http://evil.example/api/status HTTP/1.1"), 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = client.raw(c.bytes);
        EXPECT_EQ(reply.status, c.status);
        if (c.body == "-") {
            EXPECT_EQ(reply.body, "");
        } else if (!c.body.empty()) {
            EXPECT_EQ(reply.body, c.body);
        }
        // Would appear if the decoded %0d%0a of the injection row ended up in a response header;
        // it is checked on every row at no extra cost.
        EXPECT_FALSE(reply.hasHeader("Injected"));
        // An ordinary request after each row, so that a server which stopped answering is noticed
        // under the name of the row that caused it.
        EXPECT_EQ(client.get("/api/status").status, 200);
    }
    // Looked at once after the loop: the refusals above must be regular answers, not the result of
    // a logged routing failure.
    EXPECT_FALSE(routerLog.contains("Routing failed"));
}

// A path that matches no file gets the index page with status 200, not a 404; even
// /assets/missing.js is answered as HTML. The favicon row shows that the query is cut off before
// the lookup, as it would otherwise get the index page too.
TEST_F(HostileRequestIT, IndexFallbackAndExactLookup)
{
    struct Case {
        std::string target;
        std::string contentType;
    };
    const std::vector<Case> cases = {
        {"/manual/nothing.html", "text/html; charset=utf-8"}, {"/some/deep/link", "text/html; charset=utf-8"},
        {"/INDEX.HTML", "text/html; charset=utf-8"},          {"/assets/missing.js", "text/html; charset=utf-8"},
        {"/favicon.svg?v=2", "image/svg+xml"},                {"/manual", "text/html; charset=utf-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpReply reply = client.raw(request("GET " + c.target + " HTTP/1.1"));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Type"), c.contentType);
    }
}

} // namespace

namespace {

// JSON answers carry their length, so a polling client keeps one connection: two status
// requests and a refused stop go over the same socket.
TEST(JsonAnswerIT, AnswersKeepTheConnectionOpen)
{
    WebTestServer server;
    // Poco's session is used directly because this test needs several requests on one session and
    // access to its socket.
    Poco::Net::HTTPClientSession session("127.0.0.1", server.port());
    session.setKeepAlive(true);
    for (const std::string path : {"/api/status", "/api/status"}) {
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
        request.setKeepAlive(true);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& body = session.receiveResponse(response);
        // Reads up to the end of the answer, which gives the length to compare with the header and
        // leaves nothing unread before the next request.
        const std::string text((std::istreambuf_iterator<char>(body)), std::istreambuf_iterator<char>());
        EXPECT_EQ(response.getStatus(), Poco::Net::HTTPResponse::HTTP_OK);
        EXPECT_EQ(response.getContentLength64(), static_cast<Poco::Int64>(text.size()));
        EXPECT_TRUE(response.getKeepAlive()) << path;
    }
    const Poco::Net::StreamSocket first = session.socket();
    Poco::Net::HTTPRequest stop(Poco::Net::HTTPRequest::HTTP_POST, "/api/recording/stop", Poco::Net::HTTPMessage::HTTP_1_1);
    stop.setKeepAlive(true);
    stop.setContentType("application/json");
    const std::string body = R"({"channelId":"nosuch"})";
    // The length has to be set before sendRequest, which writes the headers. Without it or chunked
    // coding the server would take the request as one without a body, as
    // NoDeclaredLengthMeansNoBody shows.
    stop.setContentLength(static_cast<std::streamsize>(body.size()));
    session.sendRequest(stop) << body;
    Poco::Net::HTTPResponse response;
    std::istream& answer = session.receiveResponse(response);
    const std::string text((std::istreambuf_iterator<char>(answer)), std::istreambuf_iterator<char>());
    // The engine's refusal proves that the body arrived whole on the reused session.
    EXPECT_NE(text.find(kParsed), std::string::npos) << text;
    // This answer is an error, and errors must keep the connection open just as the 200 answers
    // do.
    EXPECT_TRUE(response.getKeepAlive());
    EXPECT_EQ(session.socket().impl(), first.impl()) << "the three requests should share one connection";
}

} // namespace
