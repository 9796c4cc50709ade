// What a reconciliation decides from the channel list, the running channels and the
// recordings waiting for their channel, before it stops or opens anything.
#include "engine/ReconciliationPlan.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// A channel whose source is a device name (sound card) or an address (stream).
ChannelEntry entryOf(const std::string& id, SourceType type, const std::string& source)
{
    ChannelEntry e;
    e.id = id;
    e.sourceType = type;
    // The text comes from the enum, so both forms of the source type agree in an entry built here.
    // The conditional after it picks the field to assign to: streamUrl for a stream, deviceName
    // for anything else, and the other one keeps its default.
    e.sourceTypeText = sourceTypeWord(type);
    (type == SourceType::Stream ? e.streamUrl : e.deviceName) = source;
    return e;
}

// The default device makes card("a") in the settings and runningFrom(card("a")) describe the same
// channel, so a case differs only by what it changes explicitly.
ChannelEntry card(const std::string& id, const std::string& device = "Line In")
{
    return entryOf(id, SourceType::SoundCard, device);
}

ChannelEntry stream(const std::string& id, const std::string& url = "http://radio.example/live")
{
    return entryOf(id, SourceType::Stream, url);
}

// Takes and returns the entry by value, as the other modifiers do, so that calls can be nested
// inside a single table row.
ChannelEntry disabled(ChannelEntry e)
{
    e.enabled = false;
    return e;
}

// The channel as it runs when it was opened from this entry.
RunningChannel runningFrom(const ChannelEntry& e, bool recording = false)
{
    // The values are positional and must follow the field order of RunningChannel. The format goes
    // through CaptureFormat::fromSettings instead of copying the raw rate, which is what lets a
    // case compare a running channel with settings that normalise to the same format.
    return {e.id, e.sourceType, e.streamUrl, e.deviceName, CaptureFormat::fromSettings(e), true, recording, false};
}

// A plan written as text, so that a failing case shows the whole decision:
// "stop:<id>:<reason>" for each stop, "open:<id>[:reopen][:recording]" for each open,
// "forget:<id>" for each waiting recording dropped.
std::vector<std::string> describe(const ReconciliationPlan& plan)
{
    // Indexed by the integer value of the stop reason, so the words must stay in the order of the
    // enumerators, and a new enumerator needs its word here.
    static const char* const reasons[] = {"disabled", "unlisted", "writer", "reconfigured"};
    std::vector<std::string> lines;
    // Stops are written first, then opens, then forgotten recordings, each group in the plan's own
    // order. The order of stops within the plan is therefore part of what a case checks.
    for (const auto& stop : plan.stops)
        lines.push_back("stop:" + stop.id + ":" + reasons[static_cast<int>(stop.reason)]);
    for (const auto& open : plan.opens)
        lines.push_back("open:" + open.entry.id + (open.reopen ? ":reopen" : "") + (open.recording ? ":recording" : ""));
    for (const auto& id : plan.forgetPending)
        lines.push_back("forget:" + id);
    return lines;
}

// The cases fill this by position, so a new field belongs at the end or every row has to change.
struct PlanCase {
    // Becomes the suffix of the test's name, so it must be unique and consist of letters, digits
    // and underscores.
    const char* name;
    std::vector<ChannelEntry> settings;
    std::vector<RunningChannel> running;
    std::vector<std::string> pending;
    std::vector<std::string> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PlanCase. Without it a failure would print the bytes of the struct.
void PrintTo(const PlanCase& c, std::ostream* out)
{
    *out << c.name;
}

class PlanReconciliation : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanReconciliation, DecidesStopsOpensAndForgottenRecordings)
{
    const PlanCase& c = GetParam();
    // Compares length and order as well as content: an additional stop or open fails the case, and
    // an empty expectation means that the plan decides nothing at all.
    EXPECT_EQ(describe(planReconciliation(c.settings, c.running, c.pending)), c.expected);
}

// Clears one flag and leaves the rest as opened, so the flag alone must cause the replacement,
// which is reported as "reconfigured".
RunningChannel notRunning(RunningChannel r)
{
    r.running = false;
    return r;
}

// The running flag stays true here, which keeps this case apart from notRunning and gives it a
// reason of its own, "writer".
RunningChannel writerFailed(RunningChannel r)
{
    r.writerFailed = true;
    return r;
}

// Sets the raw rate, before any normalisation. With 44100 the channel is reopened; with 96000 the
// normalised format equals that of the untouched card, so nothing happens.
ChannelEntry withRate(ChannelEntry e, int rate)
{
    e.sampleRate = rate;
    return e;
}

// Writes the address whatever the source type is, unlike entryOf, so a sound card can be given an
// address that the comparison has to ignore.
ChannelEntry withUrl(ChannelEntry e, const std::string& url)
{
    e.streamUrl = url;
    return e;
}

// In AChannelThatLeftTheListStopsLast, "a" runs before "b" but is no longer listed, so its stop
// follows that of "b", whose rate changed. "gone" waits for a channel that is not listed and is
// forgotten, whereas a waiting recording of a listed, enabled channel stays and does not mark the
// open as recording.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanReconciliation,
    ::testing::Values(
        PlanCase{"NothingConfiguredNothingRuns", {}, {}, {}, {}},
        PlanCase{"AnEnabledChannelThatDoesNotRunOpens", {card("a"), stream("b")}, {}, {}, {"open:a", "open:b"}},
        PlanCase{"AnUnchangedChannelIsLeftAlone", {card("a")}, {runningFrom(card("a"), true)}, {}, {}},
        PlanCase{"ADisabledChannelStops", {disabled(card("a"))}, {runningFrom(card("a"))}, {}, {"stop:a:disabled"}},
        PlanCase{"ADisabledChannelForgetsItsWaitingRecording", {disabled(card("a"))}, {}, {"a"}, {"forget:a"}},
        PlanCase{"ADisabledChannelThatDoesNotRunDoesNothing", {disabled(card("a"))}, {}, {}, {}},
        PlanCase{"AChangedDeviceReopensAndKeepsRecording",
                 {card("a", "USB In")},
                 {runningFrom(card("a", "Line In"), true)},
                 {},
                 {"stop:a:reconfigured", "open:a:reopen:recording"}},
        PlanCase{"AChangedFormatReopens",
                 {withRate(card("a"), 44100)},
                 {runningFrom(card("a"))},
                 {},
                 {"stop:a:reconfigured", "open:a:reopen"}},
        PlanCase{"AnUnsupportedRateNormalisedAsBeforeIsNoChange",
                 {withRate(card("a"), 96000)},
                 {runningFrom(card("a"))},
                 {},
                 {}},
        PlanCase{"AChangedStreamAddressReopens",
                 {withUrl(stream("s"), "http://radio.example/other")},
                 {runningFrom(stream("s"), true)},
                 {},
                 {"stop:s:reconfigured", "open:s:reopen:recording"}},
        // A sound card ignores the address field, a stream the device field.
        PlanCase{"AFieldTheSourceDoesNotUseIsNoChange",
                 {withUrl(card("a"), "http://ignored.example/")},
                 {runningFrom(card("a"))},
                 {},
                 {}},
        PlanCase{"AChangedSourceTypeReopens",
                 {stream("a")},
                 {runningFrom(card("a"))},
                 {},
                 {"stop:a:reconfigured", "open:a:reopen"}},
        PlanCase{"AChannelWhoseWriterFailedIsReplaced",
                 {card("a")},
                 {writerFailed(runningFrom(card("a"), true))},
                 {},
                 {"stop:a:writer", "open:a:reopen:recording"}},
        PlanCase{"AChannelThatNoLongerRunsIsReopened",
                 {card("a")},
                 {notRunning(runningFrom(card("a")))},
                 {},
                 {"stop:a:reconfigured", "open:a:reopen"}},
        PlanCase{"AChannelThatLeftTheListStopsLast",
                 {withRate(card("b"), 44100)},
                 {runningFrom(card("a")), runningFrom(card("b"))},
                 {"gone"},
                 {"stop:b:reconfigured", "stop:a:unlisted", "open:b:reopen", "forget:gone"}},
        PlanCase{"TheFirstEntryOfAnIdCounts",
                 {card("a", "Line In"), card("a", "USB In")},
                 {runningFrom(card("a", "Line In"))},
                 {},
                 {}},
        PlanCase{"AWaitingRecordingOfAListedChannelStays", {card("a")}, {}, {"a"}, {"open:a"}}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

// The open carries the very entry the plan compared, so the open never reads the settings
// again (a change in between would open something the plan did not decide on).
TEST(PlanReconciliationTest, TheOpenCarriesTheEntryThePlanDecidedOn)
{
    // The fields are given particular values, including an address with a user part, so that an
    // entry rebuilt from defaults or shortened on the way would show.
    ChannelEntry entry = stream("s", "http://user:pw@radio.example/live");
    entry.logVideo = true;
    entry.format = "mp3";
    const ReconciliationPlan plan = planReconciliation({entry}, {}, {});
    // Fatal, because the lines after it index the first open.
    ASSERT_EQ(plan.opens.size(), 1u);
    EXPECT_EQ(plan.opens[0].entry.streamUrl, entry.streamUrl);
    EXPECT_TRUE(plan.opens[0].entry.logVideo);
    EXPECT_EQ(plan.opens[0].entry.format, "mp3");
    EXPECT_EQ(plan.opens[0].transportMode, TransportMode::Undecided) << "the probe fills it in later";
}

} // namespace
