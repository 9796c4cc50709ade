#pragma once
#include <string>

namespace platform {

// The priority of the threads that carry audio, within what the process may take: root may
// take anything; a service gets what its unit grants (LimitRTPRIO= for the real-time class,
// LimitNICE= for a lower niceness). Linux keeps both per thread; each call raises only the
// thread it runs on and says, in words, what it got ("in the real-time class (FIFO, priority
// 1)", "at nice -10 (...)", "at the ordinary priority (...)").
//
// - The capture thread (the sound server's loop, which copies every card's audio into
//   buffers made beforehand, a short wake at a time) takes the real-time class at its lowest
//   priority, else nice -10: a machine busy with other work must not hold it up, and nothing
//   it does can take a processor for long.
// - A channel's writer thread (its encoder, meters and waveform, a few per cent of a
//   processor at most but in runs of milliseconds) takes nice -10, else the lowest niceness
//   the limit allows: beside ordinary processes it gets about nine times the share of each
//   on a processor they contend for, while an encoder that ran away could still not shut
//   the rest of the machine out, as it could from the real-time class.
std::string raiseCaptureThread();
std::string raiseWriterThread();

// Names the calling thread for ps and top (the first 15 bytes).
void nameThread(const std::string& name);

} // namespace platform
