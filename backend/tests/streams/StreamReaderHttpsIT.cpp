#include "kit/LogCapture.h"
#include "ReaderHelpers.h"
#include "kit/HttpTestServer.h"
#include "kit/TestCa.h"

#include <gtest/gtest.h>

namespace {

using kit::HttpTestReply;

// The reader trusts the system's default store, which SSL_CERT_FILE makes the test CA here.
class StreamReaderHttpsIT : public ::testing::Test {
protected:
    void SetUp() override { ca = &kit::TestCa::trustForProcess(); }

    // Runs a reader against a TLS server with the certificate given; returns what reached
    // the main FIFO (want bytes, or nothing until a problem shows) and the reader's problem.
    std::pair<std::string, std::string> fetch(const kit::TestCa::ServerCert& cert, const std::string& host,
                                              size_t want)
    {
        kit::HttpTestServer server(kit::HttpTestServer::Tls{cert.certFile, cert.keyFile});
        server.route("/live.ts", HttpTestReply::stream(body));
        StreamReader reader("tls", parseStreamAddress(server.url("/live.ts", host)), quickTimings());
        reader.start();
        std::string got;
        if (want) {
            got = readMain(reader, want, 5s);
        } else {
            eventually([&] { return !problemOf(reader).empty(); }, 5s);
            got = readMain(reader, 1, 200ms); // anything delivered despite the problem
        }
        std::string problem = problemOf(reader);
        reader.stop();
        return {got, problem};
    }

    kit::TestCa* ca = nullptr;
    const std::shared_ptr<const std::string> body = std::make_shared<const std::string>(randomBytes(200000, 9));
};

TEST_F(StreamReaderHttpsIT, TrustedCertificateDeliversTheStreamByteExact)
{
    const auto cert = ca->issue({"localhost", "127.0.0.1"});
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        const auto [got, problem] = fetch(cert, host, body->size());
        EXPECT_EQ(sha256(got), sha256(*body));
        EXPECT_EQ(problem, "");
    }
}

TEST_F(StreamReaderHttpsIT, CertificateOfAnotherCaIsRefused)
{
    kit::TestCa rogue("Rogue CA");
    const auto [got, problem] = fetch(rogue.issue({"127.0.0.1"}), "127.0.0.1", 0);
    EXPECT_TRUE(got.empty()) << got.size();
    EXPECT_EQ(problem.rfind("Cannot read the source https://127.0.0.1:", 0), 0u) << problem;
    EXPECT_NE(problem.find("certificate verify failed"), std::string::npos) << problem;
}

TEST_F(StreamReaderHttpsIT, CertificateForAnotherHostIsRefusedAlsoOnLoopback)
{
    const auto [got, problem] = fetch(ca->issue({"otherhost"}), "127.0.0.1", 0);
    EXPECT_TRUE(got.empty()) << got.size();
    EXPECT_EQ(problem.rfind("Cannot read the source https://127.0.0.1:", 0), 0u) << problem;
    EXPECT_NE(problem.find("Unacceptable certificate from 127.0.0.1"), std::string::npos) << problem;
}

} // namespace
