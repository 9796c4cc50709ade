// The pure helpers of the API frame.
#include "remote/ApiFrame.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>

namespace {

TEST(ApiFrameTest, JsonTextsAreCompactAndSorted)
{
    // Quotes and the newline are escaped while the slashes stay as they are.
    EXPECT_EQ(jsonError("Unknown API route: /x \"q\"\n"),
              "{\"error\":\"Unknown API route: /x \\\"q\\\"\\n\",\"ok\":false}");
    // The members are set out of order, so the expected text shows that sorting happens on output.
    Poco::JSON::Object object;
    object.set("zeta", 1);
    object.set("alpha", "a");
    Poco::JSON::Object::Ptr inner = new Poco::JSON::Object;
    inner->set("b", true);
    object.set("mid", inner);
    EXPECT_EQ(toJsonText(object), "{\"alpha\":\"a\",\"mid\":{\"b\":true},\"zeta\":1}");
    Poco::JSON::Array array;
    array.add(1);
    array.add("x");
    EXPECT_EQ(toJsonText(array), "[1,\"x\"]");
}

TEST(ApiFrameTest, MembersConvertByTheJsonLibrarysRules)
{
    // One body holds each kind of value the helpers meet: text, integer, real, boolean, null, and
    // digits as text with and without trailing junk.
    Poco::JSON::Parser parser;
    const auto body = parser
                          .parse(R"({"text":"ch1","number":7,"real":44100.7,"yes":true,"none":null,
                                     "digits":"48000","junk":"48000x"})")
                          .extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(memberText(*body, "text"), std::optional<std::string>("ch1"));
    EXPECT_EQ(memberText(*body, "number"), std::optional<std::string>("7"));
    EXPECT_EQ(memberText(*body, "yes"), std::optional<std::string>("true"));
    // Null and absent differ for text: null gives an empty string, absent gives no value.
    EXPECT_EQ(memberText(*body, "none"), std::optional<std::string>(""));
    EXPECT_EQ(memberText(*body, "absent"), std::nullopt);
    EXPECT_EQ(memberInt(*body, "number", 2), 7);
    // The fraction is cut off, not rounded: 44100.7 gives 44100, where rounding would give 44101.
    EXPECT_EQ(memberInt(*body, "real", 2), 44100);
    EXPECT_EQ(memberInt(*body, "digits", 2), 48000);
    // The last argument is the fallback. Text that is not wholly a number, null and an absent
    // member all return it.
    EXPECT_EQ(memberInt(*body, "junk", 2), 2);
    EXPECT_EQ(memberInt(*body, "none", 2), 2);
    EXPECT_EQ(memberInt(*body, "absent", 2), 2);
    EXPECT_TRUE(hasNonNullMember(*body, "text"));
    EXPECT_FALSE(hasNonNullMember(*body, "none"));
    EXPECT_FALSE(hasNonNullMember(*body, "absent"));
}

// Sets TZ for one test and restores it.
class ZoneTest : public ::testing::Test {
protected:
    // The C library keeps the zone it has already read, so tzset must follow each change of TZ.
    void zone(const char* tz)
    {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    void TearDown() override
    {
        // An unset TZ means the system's zone while an empty one means UTC, so the two are
        // restored differently.
        if (had)
            ::setenv("TZ", old.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // The text is copied into old while the fixture is built, because a later setenv may
    // invalidate the pointer from getenv. The order of these three members matters, as the later
    // two read the first.
    const char* previous = std::getenv("TZ");
    bool had = previous != nullptr;
    std::string old = previous ? previous : "";
};

TEST_F(ZoneTest, LocalUtcOffsetAcrossADaylightSavingChange)
{
    zone("Europe/Berlin");
    // These two instants are one second apart and lie on either side of the change, so the offset
    // must belong to the given time and not to the current date.
    EXPECT_EQ(localUtcOffset(1774745999), 3600); // 2026-03-29 00:59:59 UTC, still winter time
    EXPECT_EQ(localUtcOffset(1774746000), 7200); // 01:00:00 UTC, summer time
    EXPECT_EQ(localUtcOffset(0), 3600);
    EXPECT_EQ(localUtcOffset(-86400 * 365), 3600); // before 1970
    zone("UTC");
    EXPECT_EQ(localUtcOffset(1774746000), 0);
    zone("America/St_Johns");
    // Half-hour zones keep their minutes: -(3 * 3600 + 30 * 60) = -12600.
    EXPECT_EQ(localUtcOffset(1767225600), -12600); // 2026-01-01, UTC-3:30
    // The year of this time does not fit the int of struct tm, so the conversion fails and 0 is
    // returned.
    EXPECT_EQ(localUtcOffset(LLONG_MAX), 0);       // cannot be converted
}

} // namespace
