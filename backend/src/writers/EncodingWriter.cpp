/*
 * Turns blocks of interleaved float samples into an encoded segment file and feeds the same
 * samples to its waveform side file. open starts the encoder before it touches the disk; write
 * clamps the samples and gives them to encode in slices, and emit puts encoded bytes in the file.
 * Bytes the file does not take are held back for reopen to write. Samples reach the side file as
 * each slice is encoded or, when drawing goes by stream position, once emit is told how far the
 * stream has come.
 */
#include "writers/EncodingWriter.h"

#include "core/Log.h"
#include "core/TextUtil.h"
#include "writers/WavSamples.h"

#include <algorithm>

namespace {

// One encoder call takes at most this many frames, so that the buffers stay small
// whatever block a caller hands in.
constexpr std::size_t maxFramesPerEncode = 32768;

} // namespace

EncodingWriter::EncodingWriter(const char* loggerName)
    : logger_(Poco::Logger::get(loggerName))
    , out_(logger_)
{
}

bool EncodingWriter::failLogged(const std::string& text)
{
    LOG_ERROR(logger_, escapeForLog(text));
    return out_.fail(text);
}

std::string EncodingWriter::formatText(const Format& format)
{
    return std::to_string(format.sampleRate) + " Hz / " + std::to_string(format.channels) + " ch / " +
           std::to_string(format.bitrateKbps) + " kbps";
}

// The list must not be empty. With 32000, 44100 and 48000 listed, a request of 46050 lies 1950
// from both upper rates, and the later one, 48000, wins.
std::uint32_t EncodingWriter::nearestRate(std::initializer_list<std::uint32_t> rates, std::uint32_t requested)
{
    std::uint32_t best = *rates.begin();
    for (std::uint32_t rate : rates) {
        const std::uint32_t distance = rate > requested ? rate - requested : requested - rate;
        const std::uint32_t bestDistance = best > requested ? best - requested : requested - best;
        if (distance <= bestDistance)   // ascending: an equal distance is the larger rate
            best = rate;
    }
    return best;
}

bool EncodingWriter::listed(std::initializer_list<std::uint32_t> values, std::uint32_t value)
{
    return std::find(values.begin(), values.end(), value) != values.end();
}

bool EncodingWriter::open(const std::string& path, std::uint16_t channels, std::uint32_t sampleRate,
                          std::uint16_t, std::uint32_t bitrateKbps)
{
    close();
    out_.begin(path, sampleRate, channels);
    format_ = Format { channels, sampleRate, bitrateKbps == 0 ? 256u : bitrateKbps };
    finalized_ = false;
    encoderFed_ = false;
    samplesWritten_ = 0;
    streamHeadBytes_ = 0;
    drawnFrames_ = 0;
    waiting_.clear();
    forgetHeld();

    if (path.empty())
        return out_.fail("No segment path given");
    // Blocks of any other layout would be taken apart wrongly: refuse rather than guess.
    if (channels < 1 || channels > 2)
        return out_.fail("Cannot record " + path + ": " + std::to_string(channels) +
                         " channels asked, a segment holds 1 or 2");
    if (sampleRate == 0)
        return out_.fail("Cannot record " + path + ": no sample rate given");
    if (!choose(format_))
        return false;
    // Started before the folder and the file are made, so an encoder that refuses the format
    // leaves nothing on disk.
    if (!startEncoder()) {
        releaseEncoder();
        return false;
    }
    if (!out_.makeFolder()) {
        releaseEncoder();
        return false;
    }
    if (!out_.createSegment()) {
        LOG_ERROR(logger_, escapeForLog(out_.lastError()));
        releaseEncoder();
        return false;
    }
    if (!writeStreamHead()) {
        out_.discard();
        releaseEncoder();
        forgetHeld();
        return false;
    }
    // The end of the stream head, which close passes on so that a file holding only its head can
    // be told from one with audio.
    streamHeadBytes_ = out_.segment().position();
    out_.createSideFile();
    active_ = true;
    return true;
}

bool EncodingWriter::write(const float* samples, std::size_t sampleCount)
{
    if (!active_)
        return out_.fail("The segment is not open");
    if (out_.failed() || !out_.isOpen())
        return false;   // the reason of the failure stays until reopen
    if (!samples || sampleCount == 0)
        return out_.fail("An empty block was given");
    // Whole frames only: 5 samples in stereo are 2 frames, and the fifth is left out.
    const std::size_t frames = sampleCount / format_.channels;
    if (frames == 0)
        return true;
    if (finalized_)
        return out_.fail("The segment " + out_.path() + " is already finalized");

    // A block of 70000 frames goes through as 32768, 32768 and 4464. Each slice is counted by
    // itself, so a failure keeps the count of those before it.
    for (std::size_t done = 0; done < frames;) {
        const std::size_t n = std::min(frames - done, maxFramesPerEncode);
        const std::size_t count = n * format_.channels;
        if (stored_.size() < count)
            stored_.resize(count);
        wavsamples::clampInto(samples + done * format_.channels, count, stored_.data());
        encoderFed_ = true;
        const bool byPosition = drawsByStreamPosition();
        // Waiting before the encoder sees it: the pages it completes may reach into it.
        if (byPosition)
            waiting_.insert(waiting_.end(), stored_.begin(), stored_.begin() + static_cast<std::ptrdiff_t>(count));
        if (!encode(stored_.data(), n)) {
            // Held bytes mean that the encoder took the slice but the file did not take all of it:
            // reopen will count it. The next write overwrites stored_, so the samples are copied
            // unless waiting_ has them already.
            if (!heldBytes_.empty()) {
                if (!byPosition)
                    heldSamples_.assign(stored_.begin(), stored_.begin() + static_cast<std::ptrdiff_t>(count));
                heldFrames_ = n;
            } else if (byPosition) {
                // The encoder refused the block: it is not in the stream.
                waiting_.resize(waiting_.size() - count);
            }
            return false;
        }
        if (byPosition)
            samplesWritten_ += count;
        else
            landed(stored_.data(), n);
        done += n;
    }
    out_.clearError();
    return true;
}

// False means bytes were held back. If 600 of 1000 bytes reach the file, the other 400 are kept
// and later bytes queue behind them, so the stream stays in order. A negative streamPosition gives
// no position: nothing is drawn, and a position already held stays.
bool EncodingWriter::emit(const void* data, std::size_t size, std::int64_t streamPosition)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Behind bytes already held back nothing may go out first.
    if (heldBytes_.empty()) {
        const std::size_t reached = size == 0 ? 0 : out_.append(data, size, 1);
        if (reached == size) {
            drawUpTo(streamPosition);
            return true;
        }
        heldBytes_.insert(heldBytes_.end(), bytes + reached, bytes + size);
    } else if (size > 0) {
        heldBytes_.insert(heldBytes_.end(), bytes, bytes + size);
    }
    if (streamPosition >= 0)
        heldPosition_ = streamPosition;
    return size == 0;
}

unsigned char* EncodingWriter::outputBuffer(std::size_t size)
{
    if (output_.size() < size)
        output_.resize(size);
    return output_.data();
}

void EncodingWriter::landed(const float* samples, std::size_t frames)
{
    samplesWritten_ += frames * format_.channels;
    if (out_.accepted(samples, frames))
        out_.flush();
}

// streamPosition counts frames from the start of the stream. With 1000 frames drawn, a position of
// 1500 and 400 frames waiting, the smaller of 500 and 400 is drawn and drawnFrames_ becomes 1400.
void EncodingWriter::drawUpTo(std::int64_t streamPosition)
{
    if (streamPosition < 0 || static_cast<std::uint64_t>(streamPosition) <= drawnFrames_)
        return;
    const std::size_t frames = std::min<std::size_t>(static_cast<std::size_t>(streamPosition) - drawnFrames_,
                                                     waiting_.size() / format_.channels);
    if (frames == 0)
        return;
    if (out_.accepted(waiting_.data(), frames))
        out_.flush();
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(frames * format_.channels));
    drawnFrames_ += frames;
}

void EncodingWriter::forgetHeld()
{
    heldBytes_.clear();
    heldFrames_ = 0;
    heldPosition_ = -1;
}

bool EncodingWriter::finalize()
{
    if (!active_ || finalized_)
        return true;
    if (out_.failed() || !out_.isOpen()) {
        // The stream ends where the file ends; what was held back cannot follow any more,
        // and the side file draws no audio beyond it.
        forgetHeld();
        waiting_.clear();
    } else if (encoderFed_) {
        // Skipped when no audio was fed: such a segment gets no bytes from a flush, and close can
        // still find it empty.
        flushEncoder();
    }
    out_.finish();
    finalized_ = true;
    return true;
}

bool EncodingWriter::reopen()
{
    if (!active_ || out_.path().empty())
        return out_.fail("No segment to reopen");
    if (!out_.reopenSegment())
        return false;
    out_.reopenSideFile();
    // Held bytes go out before any new block. With 400 held and 250 taken, 150 remain, the slice
    // stays uncounted and the next reopen goes on from there.
    if (!heldBytes_.empty()) {
        const std::size_t reached = out_.append(heldBytes_.data(), heldBytes_.size(), 1);
        heldBytes_.erase(heldBytes_.begin(), heldBytes_.begin() + static_cast<std::ptrdiff_t>(reached));
        if (!heldBytes_.empty())
            return false;   // still refused, and said so once for this reopen
    }
    // The held slice is wholly in the file only now, so it is counted and drawn here. Clearing
    // heldFrames_ afterwards keeps a later reopen from counting it twice.
    if (drawsByStreamPosition()) {
        samplesWritten_ += heldFrames_ * format_.channels;
        drawUpTo(heldPosition_);
    } else if (heldFrames_ > 0) {
        landed(heldSamples_.data(), heldFrames_);
    }
    heldFrames_ = 0;
    heldPosition_ = -1;
    return true;
}

void EncodingWriter::close()
{
    if (!active_) {
        // Each open comes through close first, so releaseEncoder must bear a call when no encoder
        // was started.
        releaseEncoder();
        return;
    }
    if (!finalized_)
        finalize();
    releaseEncoder();
    out_.close();
    active_ = false;
    forgetHeld();
    out_.removeIfEmpty(samplesWritten_, streamHeadBytes_);
}
