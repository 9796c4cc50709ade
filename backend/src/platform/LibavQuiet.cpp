/*
 * Sets both libav's log level and an empty log callback; call_once makes simultaneous first
 * callers wait until both are set.
 */
#include "platform/LibavQuiet.h"

#include <cstdarg>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace {

void ignoreLibavMessage(void*, int, const char*, va_list) {}

} // namespace

void platform::silenceLibav()
{
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_QUIET);
        av_log_set_callback(ignoreLibavMessage);
    });
}
