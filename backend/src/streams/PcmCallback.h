#pragma once
#include <cstdint>
#include <functional>

// Receives decoded audio of a stream: interleaved 32-bit float samples, nominally in [-1, 1],
// the frame count and the channel count. Called on the decoder's audio thread; must not
// block; the pointer is valid only during the call (copy what you keep).
using PcmCallback = std::function<void(const float* samples, std::uint32_t frames, std::uint32_t channels)>;
