/*
 * Assembles a RIFF/WAVE image in memory. Every chunk goes through chunk(), which appends it to
 * body_ in call order. bytes() puts the RIFF header in front of a copy of that buffer, and save()
 * writes the result out. Neither changes the builder, so chunks can still be added afterwards.
 */
#include "kit/WavBuilder.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace {

// Emits the low `bytes` bytes of v, least significant first: put(into, 0x1234, 2) appends 34 12.
void put(std::vector<std::uint8_t>& into, std::uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        into.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

} // namespace

WavBuilder& WavBuilder::fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t sampleRate, std::uint16_t bits,
                            std::uint32_t extra)
{
    std::vector<std::uint8_t> body;
    put(body, tag, 2);
    put(body, channels, 2);
    put(body, sampleRate, 4);
    // 48000 Hz with 2 channels of 16 bits gives 192000 bytes per second.
    put(body, sampleRate * channels * bits / 8, 4);
    put(body, channels * bits / 8, 2);
    put(body, bits, 2);
    body.resize(body.size() + extra, 0);
    return chunk("fmt ", body);
}

WavBuilder& WavBuilder::chunk(const std::string& id, const std::vector<std::uint8_t>& body,
                              std::optional<std::uint32_t> declaredSize)
{
    if (id.size() != 4)
        throw std::invalid_argument("chunk id must have 4 characters");
    body_.insert(body_.end(), id.begin(), id.end());
    // Only the header takes the declared size; the bytes and the padding below follow the real
    // one.
    put(body_, declaredSize.value_or(static_cast<std::uint32_t>(body.size())), 4);
    body_.insert(body_.end(), body.begin(), body.end());
    // The pad byte is not counted in the size: a 3-byte body says 3 but takes 4.
    if (body.size() & 1)
        body_.push_back(0);
    return *this;
}

std::vector<std::uint8_t> WavBuilder::bytes() const
{
    std::vector<std::uint8_t> out { 'R', 'I', 'F', 'F' };
    // Counts "WAVE" and the chunks but not the first 8 bytes: a lone 16-byte fmt chunk fills 24
    // bytes of body_, giving 28.
    put(out, static_cast<std::uint32_t>(body_.size() + 4), 4);
    out.insert(out.end(), { 'W', 'A', 'V', 'E' });
    out.insert(out.end(), body_.begin(), body_.end());
    return out;
}

void WavBuilder::save(const std::string& path) const
{
    const auto b = bytes();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::vector<std::uint8_t> WavBuilder::pcm16(const std::vector<float>& samples)
{
    std::vector<std::uint8_t> out;
    // Samples must lie within [-1, 1] to fit; 0.5 becomes 16383.
    for (float s : samples)
        put(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(s * 32767.0f)), 2);
    return out;
}

std::vector<std::uint8_t> WavBuilder::float32(const std::vector<float>& samples)
{
    std::vector<std::uint8_t> out(samples.size() * 4);
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
}
