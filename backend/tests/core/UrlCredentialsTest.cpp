// Credentials written inside addresses: what counts as one, how the mask replaces it without
// touching the rest of the text, and when a posted-back mask gets the stored value again.
#include "core/UrlCredentials.h"

#include <gtest/gtest.h>

namespace {

const std::string kMask = "********";

TEST(UrlCredentialsTest, EachCredentialIsMaskedAndNothingElse)
{
    const struct {
        std::string url;
        std::string masked;
    } rows[] = {
        {"rtsp://cam:s3cr%40t@10.0.0.5:554/live", "rtsp://********:********@10.0.0.5:554/live"},
        {"http://onlyuser@radio.example/stream", "http://********@radio.example/stream"},
        {"http://user:@radio.example/", "http://********:@radio.example/"},
        // A user with an @ in it: the host starts after the last one.
        {"http://a@b:pw@radio.example/x@y", "http://********:********@radio.example/x@y"},
        // The multicast form "udp://@group" has no credential.
        {"udp://@239.1.2.3:1234", "udp://@239.1.2.3:1234"},
        // Nor does a source-specific group: the part before the '@' is the sender's address.
        {"udp://10.0.0.1@232.1.1.1:1234", "udp://10.0.0.1@232.1.1.1:1234"},
        {"RTP://10.0.0.1@232.1.1.1:5004", "RTP://10.0.0.1@232.1.1.1:5004"},
        {"http://radio.example/live?token=abc&sid=1", "http://radio.example/live?token=********&sid=1"},
        {"https://hooks.example/in?token=abc&channel=news&API-Key=k1&sig=s#token=frag",
         "https://hooks.example/in?token=********&channel=news&API-Key=********&sig=********#token=frag"},
        {"https://u:p@hooks.example/?x_auth_token=t&code=&flag",
         "https://********:********@hooks.example/?x_auth_token=********&code=&flag"},
        {"not an address", "not an address"},
        {"", ""},
    };
    for (const auto& row : rows) {
        const UrlCredentials credentials(row.url);
        EXPECT_EQ(credentials.masked(kMask), row.masked) << row.url;
        EXPECT_EQ(credentials.present(), row.masked != row.url) << row.url;
    }
}

TEST(UrlCredentialsTest, AMaskPostedBackGetsTheStoredValueOnlyFromTheSameServer)
{
    const std::string stored = "https://u1:p1@hooks.example:8443/in?token=t1&token=t2&name=x";
    const struct {
        std::string patch;
        std::string restored;
        bool complete;
    } rows[] = {
        // Unchanged, or with another path or plain parameter: everything back.
        {"https://********:********@hooks.example:8443/in?token=********&token=********&name=x", stored, true},
        {"https://********:********@HOOKS.example:8443/other?name=y&token=********",
         "https://u1:p1@HOOKS.example:8443/other?name=y&token=t1", true},
        // A credential typed anew wins over the stored one.
        {"https://u2:********@hooks.example:8443/in?token=new", "https://u2:p1@hooks.example:8443/in?token=new", true},
        // More masked places than stored ones: the extra one is emptied.
        {"https://hooks.example:8443/in?token=********&token=********&token=********",
         "https://hooks.example:8443/in?token=t1&token=t2&token=", false},
        // Another host, port or scheme never gets the stored credentials.
        {"https://********:********@evil.example:8443/in?token=********", "https://:@evil.example:8443/in?token=",
         false},
        {"https://********@hooks.example/in", "https://@hooks.example/in", false},
        {"http://********@hooks.example:8443/in", "http://@hooks.example:8443/in", false},
        {"https://hooks.example:8443/in?token=plain", "https://hooks.example:8443/in?token=plain", true},
    };
    for (const auto& row : rows) {
        bool complete = false;
        EXPECT_EQ(UrlCredentials(row.patch).restored(stored, kMask, complete), row.restored) << row.patch;
        EXPECT_EQ(complete, row.complete) << row.patch;
    }
    // A stream address's token comes back like a webhook's.
    bool complete = false;
    EXPECT_EQ(UrlCredentials("http://********@radio.example/a?token=********")
                  .restored("http://me@radio.example/a?token=t", kMask, complete),
              "http://me@radio.example/a?token=t");
    EXPECT_TRUE(complete);
}

} // namespace
