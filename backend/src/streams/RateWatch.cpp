#include "streams/RateWatch.h"

#include <algorithm>
#include <cmath>

namespace {

// The moments of a window's two ends are taken on a machine that may wake a thread late:
// that much of the time passed is forgiven.
constexpr std::int64_t kAllowanceMs = 100;

} // namespace

RateWatch::RateWatch(std::chrono::milliseconds window, double limit)
    : windowMs(window.count())
    , threshold(limit)
{
}

void RateWatch::restart()
{
    samples.clear();
    verdict.reset();
    atRestart = total;
}

void RateWatch::caughtUp(std::int64_t nowMs)
{
    if (total == atRestart)
        return; // no audio yet: the time a decoder takes to open the stream is no delivery
    if (!samples.empty() && samples.back().second == total && nowMs - samples.back().first < 1000)
        return; // nothing new: one sample a second while the source is silent
    samples.emplace_back(nowMs, total);
    // The window begins at the latest sample that lies at least a window back.
    std::size_t begin = samples.size();
    for (std::size_t i = 0; i + 1 < samples.size(); ++i) {
        if (nowMs - samples[i].first >= windowMs)
            begin = i;
    }
    if (begin == samples.size())
        return;
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(begin));
    const double passed = static_cast<double>(std::max<std::int64_t>(1, nowMs - samples.front().first - kAllowanceMs));
    const double ratio = (total - samples.front().second) * 1000.0 / passed;
    if (ratio < threshold)
        verdict = static_cast<int>(std::floor(ratio * 100));
    else
        verdict.reset();
}
