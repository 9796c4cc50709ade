#pragma once
#include "core/AlarmEvent.h"
#include "core/AlarmWebhook.h"
#include "core/BoundedQueue.h"
#include "core/WorkerThread.h"

#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class SettingsStore;

// Tells the outside world about alarms. notify only queues (at most 256 events, the oldest
// dropped), so the audio path never waits for the network; one worker thread, started by
// start and joined by stop, delivers the events one at a time.
class AlarmNotifier {
public:
    static constexpr size_t maxQueued = 256;

    // smtpTimeout bounds each step of a mail delivery (connect, send, receive).
    explicit AlarmNotifier(SettingsStore* settings, std::chrono::milliseconds smtpTimeout = std::chrono::seconds(8));
    ~AlarmNotifier();

    AlarmNotifier(const AlarmNotifier&) = delete;
    AlarmNotifier& operator=(const AlarmNotifier&) = delete;

    // Idempotent; a failure to create the thread propagates as a system error.
    void start();
    // Idempotent; waits for the delivery under way.
    void stop();
    // Any thread; never blocks on a delivery.
    void notify(const AlarmEvent& event);
    // A copy of the events waiting for delivery, oldest first.
    std::vector<AlarmEvent> pending() const;
    // Why the last alarm mail failed; empty while none failed or since one was sent. Any
    // thread.
    std::string emailProblem() const;
    // The last alarm of each channel that the notifier was given to send, raised or cleared,
    // by channel id: what the screens show, so that they tell no other story than the mails
    // and webhooks. Any thread.
    std::map<std::string, AlarmEvent> lastAlarms() const;
    // How many alarms the notifier was given so far: an answer built from lastAlarms is
    // current while this is unchanged. Any thread.
    std::uint64_t alarmsGiven() const { return given.load(); }
    // One webhook delivery now, on the caller's thread (the worker, or the web port's
    // test); any thread, several at once; never throws.
    WebhookResult sendWebhook(const AlarmEvent& event);

private:
    void run();
    void dispatch(const AlarmEvent& event);
    void sendEmail(const AlarmEvent& event, const Poco::JSON::Object& smtp);
    void deliverWebhook(const AlarmEvent& event); // when the settings enable webhooks

    SettingsStore* settings;
    const std::chrono::milliseconds smtpTimeout;
    Poco::Logger& logger;
    AlarmWebhook webhook;
    BoundedQueue<AlarmEvent> queue{maxQueued, OverflowPolicy::DropOldest};
    mutable std::mutex mutex;     // guards lastEmailProblem and lastByChannel
    std::string lastEmailProblem;
    std::map<std::string, AlarmEvent> lastByChannel;
    std::atomic<std::uint64_t> given{0};
    WorkerThread worker; // last: it ends before the queue goes
};
