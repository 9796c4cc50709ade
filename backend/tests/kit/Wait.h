#pragma once
#include <chrono>
#include <functional>

namespace kit {

// Polls `condition` every `step`; false when it still fails after `timeout`.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5),
               std::chrono::milliseconds step = std::chrono::milliseconds(5));

} // namespace kit
