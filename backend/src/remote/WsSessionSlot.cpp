/*
 * Counts sessions with an atomic add that is undone on refusal, so racing threads cannot both get
 * the last slot.
 */
#include "remote/WsSessionSlot.h"

std::atomic<int> wsSessionCount{0};

WsSessionSlot::~WsSessionSlot()
{
    if (taken)
        wsSessionCount.fetch_sub(1);
}

bool WsSessionSlot::take()
{
    // fetch_add returns the count before the add: 7 gets the eighth slot, 8 is refused.
    if (wsSessionCount.fetch_add(1) >= wsSessionLimit) {
        wsSessionCount.fetch_sub(1);
        return false;
    }
    taken = true;
    return true;
}
