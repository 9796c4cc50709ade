#include "core/ShuttingDown.h"

std::atomic<bool> shuttingDown{false};
