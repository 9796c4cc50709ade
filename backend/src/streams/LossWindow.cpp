/*
 * Losses are summed per whole second: add drops expired buckets, then extends the newest or opens
 * another, while total changes nothing and so skips expired buckets itself.
 */
#include "streams/LossWindow.h"

LossWindow::LossWindow(std::chrono::milliseconds span)
    : spanMs(span.count())
{
}

void LossWindow::add(std::uint64_t count, std::int64_t nowMs)
{
    if (count == 0)
        return;
    forget(nowMs);
    const std::int64_t second = nowMs / 1000;
    if (!buckets.empty() && buckets.back().first == second)
        buckets.back().second += count;
    else
        buckets.emplace_back(second, count);
}

std::uint64_t LossWindow::total(std::int64_t nowMs) const
{
    std::uint64_t sum = 0;
    for (const auto& [second, count] : buckets) {
        // At nowMs 100500 with a 60000 ms span, second 40 still counts (41000 > 40500) and second
        // 39 does not.
        if ((second + 1) * 1000 > nowMs - spanMs)
            sum += count;
    }
    return sum;
}

// A bucket goes once its whole second lies before the span.
void LossWindow::forget(std::int64_t nowMs)
{
    while (!buckets.empty() && (buckets.front().first + 1) * 1000 <= nowMs - spanMs)
        buckets.pop_front();
}
