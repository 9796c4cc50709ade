#pragma once
#include <atomic>

// Set once, as the first act of the service's shutdown, and never cleared. Long-running
// request handlers end their loops when they see it; the uncaught-exception logger writes
// everything at debug level from then on.
extern std::atomic<bool> shuttingDown;
