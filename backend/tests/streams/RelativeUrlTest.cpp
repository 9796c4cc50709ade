#include "streams/RelativeUrl.h"

#include "kit/LogCapture.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    std::string base, reference, expected;
};

TEST(RelativeUrlTest, ReferencesResolveAgainstThePlaylistAddress)
{
    const std::string playlist = "http://h:8080/live/sub/index.m3u8?sig=1";
    const std::vector<Case> cases = {
        {playlist, "seg7.ts", "http://h:8080/live/sub/seg7.ts"},
        {playlist, "/other/seg7.ts", "http://h:8080/other/seg7.ts"},
        {playlist, "../up/seg7.ts", "http://h:8080/live/up/seg7.ts"},
        {playlist, "./a/./b/../c.ts", "http://h:8080/live/sub/a/c.ts"},
        {playlist, "../../../../x.ts", "http://h:8080/x.ts"},
        {playlist, "v1/index.m3u8", "http://h:8080/live/sub/v1/index.m3u8"},
        {playlist, "s.ts?tok=a%2Fb%2B%3D&x=1", "http://h:8080/live/sub/s.ts?tok=a%2Fb%2B%3D&x=1"},
        {"https://h/live/index.m3u8", "//cdn.test/x/s.ts", "https://cdn.test/x/s.ts"},
        // Already absolute: untouched, even another scheme or a malformed one.
        {playlist, "https://cdn.test/a/../s.ts", "https://cdn.test/a/../s.ts"},
        {playlist, "udp://@239.1.1.1:1234", "udp://@239.1.1.1:1234"},
    };
    kit::LogCapture log({"AudioEngine"});
    for (const auto& c : cases)
        EXPECT_EQ(resolveRelativeUrl(c.base, c.reference), c.expected) << c.reference;
    EXPECT_FALSE(log.contains("Cannot resolve"));
}

TEST(RelativeUrlTest, AnUnreadableReferenceComesBackUnchangedWithAMaskedWarning)
{
    kit::LogCapture log({"AudioEngine"});
    EXPECT_EQ(resolveRelativeUrl("http://user:secret@h/live/index.m3u8", "seg%zz.ts"), "seg%zz.ts");
    EXPECT_EQ(resolveRelativeUrl("http://h/bad%%base/index.m3u8", "s\n.ts"), "s\n.ts");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_WARNING);
    EXPECT_EQ(lines[0].text.rfind("Cannot resolve 'seg%zz.ts' against 'http://user:***@h/live/index.m3u8': ", 0), 0u)
        << lines[0].text;
    // A playlist line cannot split the log.
    EXPECT_EQ(lines[1].text.find('\n'), std::string::npos) << lines[1].text;
    EXPECT_NE(lines[1].text.find("Cannot resolve 's\\n.ts'"), std::string::npos) << lines[1].text;
}

TEST(RelativeUrlTest, ACallerThatTakesTheErrorGetsItInsteadOfALogLine)
{
    kit::LogCapture log({"AudioEngine"});
    std::string error;
    EXPECT_EQ(resolveRelativeUrl("http://h/live/index.m3u8", "seg%zz.ts", &error), "seg%zz.ts");
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(log.lines().empty());
}

} // namespace
