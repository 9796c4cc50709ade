/*
 * Adds a growing offset to a stream's timestamps so that each dts exceeds the one before; packets
 * must come in order.
 */
#include "streams/TimestampMender.h"

void TimestampMender::mend(int64_t& dts, int64_t& pts, int64_t duration, int64_t noTimestamp)
{
    if (dts == noTimestamp)
        return;
    int64_t mended = dts + shift;
    // With lastDts 1000, duration 20 and an incoming 500, shift grows by 520 and dts becomes 1020;
    // a following 520 becomes 1040.
    if (seen && mended <= lastDts) {
        const int64_t step = duration > 0 ? duration : lastStep;
        shift += lastDts + step - mended;
        mended = lastDts + step;
    }
    if (seen)
        lastStep = mended - lastDts;
    dts = mended;
    if (pts != noTimestamp)
        pts += shift;
    lastDts = mended;
    seen = true;
}
