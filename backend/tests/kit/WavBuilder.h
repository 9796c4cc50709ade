#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Builds RIFF/WAVE files chunk by chunk for the tests, well-formed or not: any chunk order,
// odd-sized chunks with their pad byte, a declared size that differs from the body.
class WavBuilder {
public:
    // A 16-byte "fmt " chunk (plus `extra` zero bytes after it, counted in its size).
    WavBuilder& fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t sampleRate, std::uint16_t bits,
                    std::uint32_t extra = 0);
    // Any chunk; `declaredSize` replaces the body's size in the chunk header when given.
    WavBuilder& chunk(const std::string& id, const std::vector<std::uint8_t>& body,
                      std::optional<std::uint32_t> declaredSize = std::nullopt);
    WavBuilder& data(const std::vector<std::uint8_t>& body, std::optional<std::uint32_t> declaredSize = std::nullopt)
    {
        return chunk("data", body, declaredSize);
    }

    std::vector<std::uint8_t> bytes() const;
    void save(const std::string& path) const;

    // Sample bodies: little-endian 16-bit PCM (value x 32767, truncated) or 32-bit float.
    static std::vector<std::uint8_t> pcm16(const std::vector<float>& samples);
    static std::vector<std::uint8_t> float32(const std::vector<float>& samples);

private:
    std::vector<std::uint8_t> body_;
};
