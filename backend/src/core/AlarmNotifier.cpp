/*
 * Delivers alarms on one worker thread, webhook first and mail second. notify records the event
 * for lastAlarms, then queues it; run takes events off the queue and hands each to dispatch, which
 * reads the settings anew, so a changed setting counts from the next delivery on. The mutex guards
 * the state that callers read back, and no delivery runs while it is held.
 */
#include "core/AlarmNotifier.h"

#include "core/AlarmMail.h"
#include "core/Log.h"
#include "core/SettingsStore.h"
#include "core/TextUtil.h"

AlarmNotifier::AlarmNotifier(SettingsStore* store, std::chrono::milliseconds smtpTimeout)
    : settings(store)
    , smtpTimeout(smtpTimeout)
    , logger(Poco::Logger::get("AlarmNotifier"))
    , webhook(store, logger)
{
    // run may wait in takeOne for up to an hour; waking the queue is the means to cut that wait
    // short when the worker has to end.
    worker.setWake([this] { queue.wake(); });
}

AlarmNotifier::~AlarmNotifier()
{
    stop();
}

void AlarmNotifier::start()
{
    if (!worker.start([this] { run(); }))
        return;
    LOG_INFO(logger, "Alarm notifier worker started");
}

void AlarmNotifier::stop()
{
    if (!worker.stop())
        return;
    // The destructor comes through here, so an exception from logging must not escape: it would
    // terminate the process.
    try {
        LOG_INFO(logger, "Alarm notifier worker stopped");
    } catch (...) {
    }
}

void AlarmNotifier::notify(const AlarmEvent& event)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        lastByChannel[event.channelId] = event;
    }
    // Counted after the map is written, so a reader that sees the new count also finds this event,
    // or a later one of its channel, in lastAlarms. An event that the full queue drops stays in
    // the map.
    ++given;
    if (queue.push(event) == BoundedQueue<AlarmEvent>::Pushed::DroppedOldest)
        LOG_WARNING(logger,
                     "Alarm queue full (256); dropped the oldest pending notification -- is the SMTP relay or webhook reachable?");
}

std::vector<AlarmEvent> AlarmNotifier::pending() const
{
    return queue.snapshot();
}

void AlarmNotifier::run()
{
    try {
        while (worker.running()) {
            AlarmEvent event;
            if (!queue.takeOne(event, std::chrono::hours(1)))
                continue;
            // A standard exception costs only this event; the loop goes on with the next.
            try {
                dispatch(event);
            } catch (const std::exception& e) {
                LOG_ERROR(logger, "Error dispatching alarm: " + exceptionText(e));
            }
        }
    } catch (const std::exception& e) {
        LOG_FATAL(logger, "Alarm notifier thread aborted: " + exceptionText(e));
    } catch (...) {
        LOG_FATAL(logger, "Alarm notifier thread aborted with an unknown exception");
    }
}

void AlarmNotifier::dispatch(const AlarmEvent& event)
{
    LOG_DEBUG(logger, "Alarm event for " + escapeForLog(event.channelId) + " (" + escapeForLog(event.alarmType) + ")");
    deliverWebhook(event);
    if (!settings)
        return;
    const Poco::JSON::Object::Ptr root = settings->snapshot();
    if (!root || !root->isObject("alarms"))
        return;
    const Poco::JSON::Object::Ptr alarms = root->getObject("alarms");
    if (alarms->optValue<bool>("emailEnabled", false) && alarms->isObject("smtp"))
        sendEmail(event, *alarms->getObject("smtp"));
}

void AlarmNotifier::sendEmail(const AlarmEvent& event, const Poco::JSON::Object& smtp)
{
    // Sent before the lock is taken, so emailProblem does not wait for the relay. An empty result
    // clears the previous problem.
    std::string problem = alarmmail::send(event, smtp, logger, smtpTimeout, OwnPortGuard(settings));
    std::lock_guard<std::mutex> lock(mutex);
    lastEmailProblem = std::move(problem);
}

std::string AlarmNotifier::emailProblem() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return lastEmailProblem;
}

std::map<std::string, AlarmEvent> AlarmNotifier::lastAlarms() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return lastByChannel;
}

WebhookResult AlarmNotifier::sendWebhook(const AlarmEvent& event)
{
    return webhook.send(event);
}

void AlarmNotifier::deliverWebhook(const AlarmEvent& event)
{
    const Poco::JSON::Object::Ptr snap = settings ? settings->snapshot() : Poco::JSON::Object::Ptr();
    if (!snap || !snap->isObject("alarms"))
        return;
    bool enabled = false;
    // A value that does not convert to bool counts as off, and dispatch still goes on to the mail.
    try {
        enabled = snap->getObject("alarms")->optValue<bool>("webhookEnabled", false);
    } catch (...) {
    }
    if (enabled)
        webhook.send(event);
}
