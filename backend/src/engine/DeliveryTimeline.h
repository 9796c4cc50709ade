#pragma once
#include <cstdint>
#include <optional>

// What a sound card delivered, on the steady clock, and the silence owed for the time it is
// known to have delivered nothing.
//
// A card's audio is recorded as it comes: late audio (a sound server or this process held
// up, a machine too busy to run the capture) is written when it arrives, and a card faster
// or slower than the system clock is recorded at its own pace, never stretched to the clock.
// Silence stands only for time in which the card is known to have delivered nothing: from
// where its audio reaches when its stream stopped running (it ended, failed, was reopened)
// or its source was suspended, up to where the audio after that begins. Once such a gap is
// open the file follows the clock with zeros, a little behind it, and the rest is put in
// when the audio comes back; audio that still arrives for the gap (what the old stream
// handed over at its end) counts against the zeros, so it is never written on top of the
// silence that stood for it.
//
// Owned by a channel's writer thread. Times are steady-clock milliseconds; frame counts are
// at the rate given.
class DeliveryTimeline {
public:
    struct Limits {
        // How far a card's audio may reach past now: a source that posts its audio in
        // bursts (a PulseAudio sine source, two seconds at a time) reaches ahead until its
        // next burst, while a card that runs fast does not push the time it is missed at
        // further and further out.
        std::int64_t leadMs = 2500;
        // How far behind the clock the zeros of an open gap stay: the audio that ends the gap
        // is up to a block and a pass old when it is taken.
        std::int64_t trailMs = 200;
        // How often the card's pace is compared with the clock.
        std::int64_t driftWindowMs = 3600 * 1000;
        // The difference of pace that is worth telling.
        double driftShown = 0.005;
    };

    DeliveryTimeline(int rate, std::int64_t nowMs);
    DeliveryTimeline(int rate, std::int64_t nowMs, Limits limits);

    // `frames` arrived by `nowMs` (the blocks of one pass). Returns the silence owed before
    // them: the rest of a gap that they end, which lasted until they began.
    std::int64_t arrived(std::int64_t frames, std::int64_t nowMs);
    // Audio a stream handed over as it ended, taken after it: it follows what came before.
    void followed(std::int64_t frames);
    // The card is known to deliver nothing now: a gap opens where its audio reaches (once).
    void knownSilent();
    // The zeros due for an open gap now: up to a little before now, a second at most.
    std::int64_t silenceDue(std::int64_t nowMs);

    bool inGap() const { return gapOpen; }
    // How long now lies past the end of the card's audio; 0 while its audio reaches further.
    std::int64_t quietMs(std::int64_t nowMs) const;
    // Once per drift window: the card's pace against the clock, as a fraction (0.01 is 1 %
    // fast), when it differs by more than the limit; the time of gaps is left out.
    std::optional<double> driftDue(std::int64_t nowMs);

private:
    double framesToMs(std::int64_t frames) const { return static_cast<double>(frames) * 1000.0 / rate; }

    const int rate;
    const Limits limits;
    double reachMs; // where the card's audio ends

    bool gapOpen = false;
    double gapStartMs = 0;
    std::int64_t gapFrames = 0; // zeros written and late audio taken for the open gap

    std::int64_t windowStartMs;
    std::int64_t windowFrames = 0;
    double windowGapMs = 0;
};
