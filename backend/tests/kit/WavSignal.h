#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A test signal that any frame of can be computed on its own (so a test can say which
// frames a file must hold after writes were lost): two tones per channel plus a little
// hashed noise, always within [-0.95, 0.95].
float wavSignal(std::uint64_t frame, unsigned channel, unsigned sampleRate);
// Interleaved frames [start, start + frames).
std::vector<float> wavSignalBlock(std::uint64_t start, std::size_t frames, unsigned channels, unsigned sampleRate);
