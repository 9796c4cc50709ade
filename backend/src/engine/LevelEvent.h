#pragma once
#include "engine/LevelMeter.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// A glimpse of one block for the clients' scopes: raw samples per side at a step of a 32nd
// of the block's frames (every frame of a block shorter than 64 frames). Mono repeats its
// samples on the right.
struct LevelSamples {
    std::vector<float> left, right;

    // Replaces the contents; allocates only the first time.
    void take(const float* block, std::size_t count, int channels);
    void clear();
};

// The "level" event text: one line of JSON written by hand with its keys in a fixed order,
// so clients can rely on it and nothing goes through a JSON library per publication. `out`
// is overwritten; its capacity is reused.
void buildLevelText(std::string& out, const std::string& channelId, int hasVideo, const LevelFigures& figures,
                    std::optional<double> integrated, int channels, const LevelSamples& samples);
