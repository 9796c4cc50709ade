/*
 * Builds the level message by appending to one string, and picks the few raw samples it carries.
 * The samples are taken from a block beforehand and kept until the text is built, so both sides
 * always hold equally many.
 */
#include "engine/LevelEvent.h"

#include <Poco/UTF8String.h>

#include <cmath>
#include <cstdio>

namespace {

void appendNumber(std::string& out, const char* format, double value)
{
    char text[48];
    // JSON has no NaN or infinity, so either is written as zero.
    const int n = std::snprintf(text, sizeof text, format, std::isfinite(value) ? value : 0.0);
    out.append(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

void appendField(std::string& out, const char* key, const char* format, double value)
{
    out += ",\"";
    out += key;
    out += "\":";
    appendNumber(out, format, value);
}

void appendSamples(std::string& out, const char* key, const std::vector<float>& values)
{
    out += ",\"";
    out += key;
    out += "\":[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            out += ',';
        appendNumber(out, "%.3f", values[i]);
    }
    out += ']';
}

} // namespace

void LevelSamples::take(const float* block, std::size_t count, int channels)
{
    left.clear();
    right.clear();
    left.reserve(32);
    right.reserve(32);
    const std::size_t stride = channels == 2 ? 2 : 1;
    const std::size_t frames = count / stride;
    // Whole-number division makes 32 a target, not a limit: 1024 frames give step 32 and 32
    // samples, but 100 frames give step 3 and 34 samples.
    const std::size_t step = frames / 32 > 1 ? frames / 32 : 1;
    for (std::size_t f = 0; f < frames; f += step) {
        left.push_back(block[f * stride]);
        // With a stride of 1 the offset is 0, so the right side reads the same sample as the left.
        right.push_back(block[f * stride + stride - 1]);
    }
}

void LevelSamples::clear()
{
    left.clear();
    right.clear();
}

void buildLevelText(std::string& out, const std::string& channelId, int hasVideo, const LevelFigures& f,
                    std::optional<double> integrated, int channels, const LevelSamples& samples)
{
    out.clear();
    out.reserve(1200);
    out += "{\"type\":\"level\",\"channelId\":\"";
    // The id goes between quotes, so quotes, backslashes and control characters in it must be
    // escaped to keep the JSON valid.
    out += Poco::UTF8::escape(channelId, true);
    out += "\",\"hasVideo\":";
    out += std::to_string(hasVideo);
    appendField(out, "peak", "%.4f", f.peak);
    appendField(out, "rms", "%.4f", f.rms);
    appendField(out, "peakL", "%.4f", f.peakL);
    appendField(out, "peakR", "%.4f", f.peakR);
    appendField(out, "rmsL", "%.4f", f.rmsL);
    appendField(out, "rmsR", "%.4f", f.rmsR);
    appendField(out, "corr", "%.4f", f.corr);
    appendField(out, "lufs", "%.2f", f.lufs);
    // Without an integrated value the key stays, holding null, so the set and order of keys do not
    // vary.
    if (integrated)
        appendField(out, "lufsIntegrated", "%.2f", *integrated);
    else
        out += ",\"lufsIntegrated\":null";
    out += ",\"channels\":";
    out += std::to_string(channels);
    appendSamples(out, "samplesL", samples.left);
    appendSamples(out, "samplesR", samples.right);
    out += '}';
}
