/*
 * Gives the video feeds a pause that ends early when video is no longer wanted, a limit on status
 * warnings, and the options for their requests.
 */
#include "streams/VideoFeed.h"

#include <algorithm>
#include <thread>

bool VideoFeedContext::pause(std::chrono::milliseconds duration) const
{
    using namespace std::chrono;
    const auto until = steady_clock::now() + duration;
    while (wanted()) {
        const auto left = duration_cast<milliseconds>(until - steady_clock::now());
        // Less than a millisecond left is cut to zero and counts as over.
        if (left <= milliseconds::zero())
            return true;
        std::this_thread::sleep_for(std::min(left, milliseconds(100)));
    }
    return false;
}

bool VideoFeedContext::statusWarningDue(int status, bool onChange)
{
    const auto now = std::chrono::steady_clock::now();
    // With onChange, a 503 warned about at 0 s stays quiet at 5 s, but a 404 at 6 s is due and
    // restarts the 20 s.
    const bool due = !lastStatusWarning || now - *lastStatusWarning >= std::chrono::seconds(20) ||
                     (onChange && status != lastWarnedStatus);
    if (due) {
        lastStatusWarning = now;
        if (onChange)
            lastWarnedStatus = status;
    }
    return due;
}

HttpGet::Options VideoFeedContext::httpOptions(const std::string& userAgent) const
{
    HttpGet::Options options;
    options.userAgent = userAgent;
    options.timeout = std::chrono::seconds(10);
    options.interrupter = interrupter;
    return options;
}
