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
}

AlarmNotifier::~AlarmNotifier()
{
    stop();
}

void AlarmNotifier::start()
{
    if (running.exchange(true))
        return;
    worker = std::thread([this] { run(); });
    LOG_INFO(logger, "Alarm notifier worker started");
}

void AlarmNotifier::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!running.exchange(false))
            return;
    }
    wakeup.notify_all();
    if (worker.joinable())
        worker.join();
    try {
        LOG_INFO(logger, "Alarm notifier worker stopped");
    } catch (...) {
    }
}

void AlarmNotifier::notify(const AlarmEvent& event)
{
    bool dropped = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        while (queue.size() >= maxQueued) {
            queue.pop_front();
            dropped = true;
        }
        queue.push_back(event);
    }
    if (dropped)
        LOG_WARNING(logger,
                     "Alarm queue full (256); dropped the oldest pending notification -- is the SMTP relay or webhook reachable?");
    wakeup.notify_one();
}

std::deque<AlarmEvent> AlarmNotifier::pending() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return queue;
}

void AlarmNotifier::run()
{
    try {
        while (running.load()) {
            AlarmEvent event;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wakeup.wait(lock, [this] { return !queue.empty() || !running.load(); });
                if (queue.empty())
                    continue;
                event = queue.front();
                queue.pop_front();
            }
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
    std::string problem = alarmmail::send(event, smtp, logger, smtpTimeout);
    std::lock_guard<std::mutex> lock(mutex);
    lastEmailProblem = std::move(problem);
}

std::string AlarmNotifier::emailProblem() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return lastEmailProblem;
}
