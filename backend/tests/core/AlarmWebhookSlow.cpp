// The real time-out of a webhook delivery, through the notifier as the service builds it.
#include "core/AlarmNotifier.h"
#include "core/SettingsStore.h"
#include "kit/HttpTestServer.h"
#include "kit/TempDir.h"

#include <Poco/JSON/Object.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

// Sends one alarm to a receiver that never answers and measures how long the notifier waits before
// it reports a time-out.
TEST(AlarmWebhookSlow, SilentReceiverIsGivenUpAfterFiveSeconds)
{
    kit::TempDir tmp;
    SettingsStore store(tmp / "settings.json");
    kit::HttpTestServer receiver;
    receiver.route("/hook", kit::HttpTestReply::silent());
    Poco::JSON::Object::Ptr alarms = new Poco::JSON::Object;
    alarms->set("webhookUrl", receiver.url("/hook"));
    Poco::JSON::Object::Ptr patch = new Poco::JSON::Object;
    patch->set("alarms", alarms);
    ASSERT_TRUE(store.update(patch));

    // No time-out is passed in, so the notifier's own value applies. The worker is not started;
    // sendWebhook runs in this thread.
    AlarmNotifier notifier(&store);
    AlarmEvent event;
    event.channelId = "ch1";
    const auto start = std::chrono::steady_clock::now();
    const WebhookResult result = notifier.sendWebhook(event);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(result.attempted);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.error.find("Timeout"), std::string::npos) << result.error;
    // The lower bound leaves 100ms for timer tolerance; the wide upper one allows for a slow
    // machine but would catch a second full wait.
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 9s);
}
