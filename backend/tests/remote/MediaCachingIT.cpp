// How browsers may keep archive files, over real HTTP on 127.0.0.1: a segment and a waveform
// side file still being written are sent "no-cache" with no validators, so a conditional
// request gets them whole; finished ones carry an ETag and Last-Modified and a request whose
// condition still holds is answered 304 without a body.
#include "kit/ArchiveFixture.h"
#include "kit/MediaArchiveServer.h"

#include <gtest/gtest.h>


namespace {

using kit::ArchiveFixture;

const std::string kDay = "2026-03-29";

class MediaCachingIT : public ::testing::Test {
protected:
    kit::MediaArchiveServer web;
    const std::string segment = ArchiveFixture::addSegment(web.archive.channelRoot("ch1"), kDay, "09-00-00.mp3", 4000);
    const std::string side = ArchiveFixture::addFile(web.archive.channelRoot("ch1") + "/" + kDay, "09-00-00.mp3.dat", 300);

    struct Route {
        const char* route;
        std::string file; // whose time of change decides
    };
    std::vector<Route> routes() const { return {{"/api/audio/segment", segment}, {"/api/audio/waveform", side}}; }
};

TEST_F(MediaCachingIT, AFileStillBeingRecordedIsNeverCachedNorAnswered304)
{
    for (const Route& r : routes()) {
        SCOPED_TRACE(r.route);
        const HttpReply first = web.getPath(r.route, segment);
        ASSERT_EQ(first.status, 200) << first.body;
        EXPECT_EQ(first.header("Cache-Control"), "no-cache");
        EXPECT_FALSE(first.hasHeader("ETag"));
        EXPECT_FALSE(first.hasHeader("Last-Modified"));
        const HttpReply again = web.getPath(r.route, segment, {{"If-None-Match", "*"},
                                                                 {"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}});
        EXPECT_EQ(again.status, 200);
        EXPECT_EQ(again.body, first.body);
    }
}

TEST_F(MediaCachingIT, AFinishedFileCarriesValidatorsAndAConditionalRequestThatHoldsGets304)
{
    ArchiveFixture::age(segment, 3600);
    ArchiveFixture::age(side, 3600);
    for (const Route& r : routes()) {
        SCOPED_TRACE(r.route);
        const HttpReply first = web.getPath(r.route, segment);
        ASSERT_EQ(first.status, 200) << first.body;
        EXPECT_EQ(first.header("Cache-Control"), "private, max-age=86400");
        const std::string etag = first.header("ETag");
        const std::string modified = first.header("Last-Modified");
        ASSERT_FALSE(etag.empty());
        ASSERT_FALSE(modified.empty());
        EXPECT_EQ(etag.front(), '"');

        struct Case {
            const char* what;
            HttpHeaderList headers;
            int status;
        };
        const Case cases[] = {
            {"the same ETag", {{"If-None-Match", etag}}, 304},
            {"one of a list", {{"If-None-Match", "\"other\", " + etag}}, 304},
            {"any", {{"If-None-Match", "*"}}, 304},
            {"the same date", {{"If-Modified-Since", modified}}, 304},
            {"a later date", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 304},
            {"another ETag", {{"If-None-Match", "\"other\""}}, 200},
            // If-None-Match decides when both are there.
            {"another ETag, the same date", {{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}, 200},
            {"an earlier date", {{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}, 200},
            {"a date that cannot be read", {{"If-Modified-Since", "yesterday"}}, 200},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const HttpReply reply = web.getPath(r.route, segment, c.headers);
            EXPECT_EQ(reply.status, c.status);
            EXPECT_EQ(reply.header("ETag"), etag);
            if (c.status == 304)
                EXPECT_EQ(reply.body, "");
            else
                EXPECT_EQ(reply.body, first.body);
        }
    }
    // A finished file that changes after all (a repair) is a new version.
    const HttpReply before = web.getPath("/api/audio/segment", segment);
    ArchiveFixture::age(segment, 1800);
    const HttpReply after = web.getPath("/api/audio/segment", segment, {{"If-None-Match", before.header("ETag")}});
    EXPECT_EQ(after.status, 200);
    EXPECT_NE(after.header("ETag"), before.header("ETag"));
}

} // namespace
