#pragma once
#include <chrono>
#include <functional>

namespace kit {

// Polls `condition` every `step`; false when it still fails after `timeout`.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5),
               std::chrono::milliseconds step = std::chrono::milliseconds(5));

// Sleeps while the next top of a local hour is less than `span` away: a test that records on
// the real clock for less than that sees its audio in one segment, not split at the hour.
void waitClearOfHourTop(std::chrono::seconds span);

} // namespace kit
