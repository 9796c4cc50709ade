// The pieces of a webhook delivery that need no network: escaping, templates, header lines,
// the default body and placeholders.
#include "core/AlarmWebhook.h"
#include "kit/ArchiveTimeZone.h"

#include <gtest/gtest.h>

namespace {

// Checks the functions that turn an alarm event and the configured text into a request, without
// sending anything. sampleEvent supplies a fixed alarm that the tests alter where needed, and the
// table tests compare exact output. The placeholder values meet the template only in
// renderTemplate, which does the escaping, so the values themselves are plain text.
AlarmEvent sampleEvent()
{
    AlarmEvent e;
    e.channelId = "ch1";
    e.channelName = "Studio A";
    e.alarmType = "silence";
    e.active = true;
    e.levelDb = -72.46;
    e.thresholdDb = -45.0;
    e.durationSecs = 10;
    e.details = "Silence detected";
    e.timestamp = 1700000000123;
    return e;
}

TEST(AlarmWebhookTest, JsonEscapeFollowsTheByteTable)
{
    // Byte 0x7f, UTF-8 bytes and the slash pass through unchanged. The NUL is built with an
    // explicit length because a plain literal would end at it.
    const struct {
        std::string in;
        std::string out;
    } rows[] = {
        {"plain", "plain"},
        {"a\"b", "a\\\"b"},
        {"back\\slash", "back\\\\slash"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {std::string("\x1b\x1f\x01", 3), "\\u001b\\u001f\\u0001"},
        {std::string(1, '\0'), "\\u0000"},
        {"\x7f\xc3\xa4/", "\x7f\xc3\xa4/"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(jsonEscape(row.in), row.out) << row.in;
}

TEST(AlarmWebhookTest, TemplatesFillKnownNamesEscapedAndKeepTheRest)
{
    const std::map<std::string, std::string> values = {{"channelName", "Say \"hi\"\n"}, {"levelDb", "-72.5"}};
    // Blanks and tabs inside the braces are ignored. Unknown, empty and unclosed placeholders stay
    // as written, and stray braces do not disturb a valid placeholder beside them.
    const struct {
        std::string in;
        std::string out;
    } rows[] = {
        {R"({"n":"{{ channelName }}"})", R"({"n":"Say \"hi\"\n"})"},
        {"{{channelName}}|{{\tchannelName }}", "Say \\\"hi\\\"\\n|Say \\\"hi\\\"\\n"},
        {"{{nope}} and {{}} stay", "{{nope}} and {{}} stay"},
        {"level {{levelDb}} then {{ unclosed", "level -72.5 then {{ unclosed"},
        {"no placeholders", "no placeholders"},
        {"}}{{levelDb}}{", "}}-72.5{"},
        {"{", "{"},
        {"", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(renderTemplate(row.in, values), row.out) << row.in;
}

TEST(AlarmWebhookTest, HeaderLinesAcceptedAndRefusedInOrder)
{
    std::vector<std::string> warnings;
    // Lines end in \n or \r\n, and blank ones are skipped silently. Space around name and value is
    // trimmed, but a tab within the value stays.
    const WebhookHeaders headers = parseWebhookHeaders(
        "X-Source: alarms\r\nHost: example\n\nBad Name: x\nNoColon\n  X-Tab :\tvalue\twith tab \r\n"
        "X-Ctl: a\x01z\n: nameless\nX-Empty:\n",
        warnings);
    // A header with an empty value is accepted; one without a name is not, and its line is quoted
    // unmasked because there is no name to keep.
    const WebhookHeaders expected = {{"X-Source", "alarms"}, {"X-Tab", "value\twith tab"}, {"X-Empty", ""}};
    EXPECT_EQ(headers, expected);
    // Values are masked in the warnings: they end up in the log and in the browser.
    const std::vector<std::string> expectedWarnings = {
        "Host: ********  (set by the HTTP layer, not configurable)",
        "Bad Name: ********  (invalid characters)",
        "NoColon  (expected \"Name: value\")",
        "X-Ctl: ********  (invalid characters)",
        ": nameless  (expected \"Name: value\")",
    };
    EXPECT_EQ(warnings, expectedWarnings);
}

TEST(AlarmWebhookTest, DefaultBodyIsCompactWithSortedKeys)
{
    // The quote must be escaped while the slash stays as it is. The level keeps both decimals,
    // -72.46.
    AlarmEvent e = sampleEvent();
    e.channelName = "Quote \" and /";
    EXPECT_EQ(defaultWebhookBody(e),
              R"({"active":true,"alarmType":"silence","channelId":"ch1","channelName":"Quote \" and /",)"
              R"("details":"Silence detected","event":"ALARM_TRIGGERED","levelDb":-72.46,"timestamp":1700000000123})");
    e.active = false;
    EXPECT_NE(defaultWebhookBody(e).find(R"("active":false)"), std::string::npos);
    EXPECT_NE(defaultWebhookBody(e).find(R"("event":"ALARM_CLEARED")"), std::string::npos);
}

TEST(AlarmWebhookTest, PlaceholdersOfAnActiveAndAClearedEvent)
{
    AlarmEvent e = sampleEvent();
    e.levelDb = -99.0;
    auto values = placeholderValues(e);
    // The size is checked first because operator[] adds an entry for a missing name. A new
    // placeholder has to raise this number.
    EXPECT_EQ(values.size(), 12u);
    EXPECT_EQ(values["event"], "ALARM_TRIGGERED");
    EXPECT_EQ(values["active"], "true");
    // A whole number still carries one decimal, -99.0 and not -99.
    EXPECT_EQ(values["levelDb"], "-99.0");
    EXPECT_EQ(values["thresholdDb"], "-45.0");
    EXPECT_EQ(values["durationSecs"], "10");
    EXPECT_EQ(values["timestamp"], "1700000000123");
    EXPECT_EQ(values["host"], hostName());
    EXPECT_FALSE(values["host"].empty());
    e.active = false;
    values = placeholderValues(e);
    EXPECT_EQ(values["event"], "ALARM_CLEARED");
    EXPECT_EQ(values["active"], "false");
}

TEST(AlarmWebhookTest, TimePlaceholderIsLocalWithTheOffset)
{
    AlarmEvent e = sampleEvent();
    // The extra 999 milliseconds must be dropped, not rounded: the expected times still end in
    // :00.
    e.timestamp = kit::utcInstant("2024-01-15T12:00:00") * 1000 + 999;
    // POSIX zone strings count hours west of UTC as positive, so CET-1 means +01:00 and 3:30 means
    // -03:30.
    const struct {
        const char* zone;
        const char* time;
    } rows[] = {
        {"CET-1", "2024-01-15T13:00:00+01:00"},
        {"UTC0", "2024-01-15T12:00:00+00:00"},
        {"<-0330>3:30", "2024-01-15T08:30:00-03:30"},
    };
    for (const auto& row : rows) {
        // The zone is set for one row only and ends with this scope, before the next row sets its
        // own.
        kit::ScopedTimeZone zone(row.zone);
        EXPECT_EQ(placeholderValues(e)["time"], row.time) << row.zone;
    }
}

} // namespace
