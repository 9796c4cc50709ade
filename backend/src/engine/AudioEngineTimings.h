#pragma once
#include <chrono>

// The engine's intervals. The defaults are the production values; tests shorten them.
struct AudioEngineTimings {
    // Channels that failed to open (and recordings waiting for their channel) are tried
    // again by the engine itself this often, so a source that was not ready at boot starts
    // recording when it appears, with no client calling in.
    std::chrono::milliseconds openRetryInterval{15000};
    // The writer thread's pace: a pass every interval takes what was queued meanwhile (a stop,
    // a recording switched off or a queue half full start it early), so a stream's decoder,
    // which hands over a block every 20 to 30 ms, does not wake the writer for each. It also
    // bounds how late the watchdog, the padding and the level events react when no audio
    // arrives.
    std::chrono::milliseconds passInterval{50};
    // A stream recorded as it comes (one that reports its gaps) hands over its audio in
    // tenths of a second at a time: the writer takes each block as it comes, without passes in
    // between, and when none comes a pass follows after this long, which then bounds how late
    // the watchdog, the padding and the level events react.
    std::chrono::milliseconds streamBlockWait{250};
    // At most one attempt per this interval to open a first segment while audio arrives.
    std::chrono::milliseconds segmentOpenInterval{1000};
    // A failed segment write tries to reopen the file at most this often.
    std::chrono::milliseconds reopenInterval{2000};
    // A segment whose writes have failed this long (or that lost this much audio to them) is
    // closed, and the audio after the outage starts a new one named for its time. A shorter
    // outage is padded with silence in the same file: ten seconds of 24-bit stereo is 2.9 MB,
    // which a volume that came back can take; the silence of a long outage is what filled it
    // again.
    std::chrono::milliseconds writeOutageLimit{10000};
    // A channel's "audio missing" line at most this often; the gaps in between are counted in
    // the next one.
    std::chrono::milliseconds missingAudioLogInterval{60000};
    // A jump of the wall clock against the steady clock larger than this between two passes
    // is a step of the wall clock: the open segment is replaced by one named for the time of
    // its first frame on the new clock. Within it the names stay within the two seconds the
    // archive's times are held to; a time service's slewing never comes near it.
    std::chrono::milliseconds clockStepLimit{2000};
    // A source whose audio has been missing this long has "no audio": a stream's segment is
    // padded with zeros from then on; a sound card shows the problem (its audio may only be
    // late, and is written when it comes).
    std::chrono::milliseconds noAudioAfter{1000};
    // A sound card whose stream runs but has delivered nothing for this long is reopened.
    // A PulseAudio server keeps at most 4 MiB for a record stream it cannot hand over, 10.9 s
    // of 48 kHz stereo float: a card silent for twice that has nothing left to come.
    std::chrono::milliseconds silentReopenAfter{20000};
    // At most one sound-card restart attempt per this interval.
    std::chrono::milliseconds soundcardRestartInterval{3000};
    // At most one queue-full warning per channel and this interval.
    std::chrono::milliseconds dropWarningInterval{1000};
    // How often the writer thread reads a stream source's problem text: every pass, as the
    // status shows what the clients were told and must follow the source closely (a source
    // that tells of a change itself is announced at once).
    std::chrono::milliseconds problemPollInterval{50};
    // Each step (connect, send, receive) of the stream probe before a channel opens.
    std::chrono::milliseconds probeTimeout{3000};
    // The status that the web API answers with is read from the channels again when it is
    // this old (a writer pass: levels and counters move no faster), or at once after a change
    // the engine made itself or announced with an event.
    std::chrono::milliseconds statusMaxAge{50};
};
