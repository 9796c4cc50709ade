#include "streams/PcmResampler.h"

#include <soxr.h>

#include <stdexcept>

PcmResampler::PcmResampler(std::uint32_t inputRate, std::uint32_t outputRate, std::uint32_t channels)
    : inRate(inputRate)
    , outRate(outputRate)
    , channelCount(channels == 0 ? 1 : channels)
{
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_LINEAR_PHASE);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1); // no worker threads of its own
    soxr_error_t error = nullptr;
    state = soxr_create(inRate, outRate, channelCount, &error, &io, &quality, &runtime);
    if (!state || error) {
        soxr_delete(state);
        throw std::runtime_error(std::string("the resampler cannot convert ") + std::to_string(inRate) + " Hz to "
                                 + std::to_string(outRate) + " Hz: " + soxr_strerror(error));
    }
}

PcmResampler::~PcmResampler()
{
    soxr_delete(state);
}

std::size_t PcmResampler::process(const float* samples, std::size_t frames)
{
    return samples && frames > 0 ? run(samples, frames) : 0;
}

std::size_t PcmResampler::flush()
{
    return run(nullptr, 0);
}

// Output room for the block's frames at the new rate plus the filter's delay; libsoxr takes
// what fits and the loop goes on until it took the whole input (or gave its whole tail).
std::size_t PcmResampler::run(const float* samples, std::size_t frames)
{
    const std::size_t room = static_cast<std::size_t>(static_cast<double>(frames) * outRate / inRate) + 1024;
    std::size_t produced = 0;
    std::size_t taken = 0;
    for (;;) {
        if (out.size() < (produced + room) * channelCount)
            out.resize((produced + room) * channelCount);
        std::size_t used = 0;
        std::size_t done = 0;
        const float* in = samples ? samples + taken * channelCount : nullptr;
        if (soxr_process(state, in, frames - taken, &used, out.data() + produced * channelCount, room, &done) != nullptr)
            return produced;
        taken += used;
        produced += done;
        if (samples ? taken >= frames && done < room : done == 0)
            return produced;
    }
}
