#pragma once

namespace platform {

// Silences libav's own messages for the whole process, once: a demuxer's carry a stream's
// address with its password past our masking, and a decoder's would go to stderr unasked.
void silenceLibav();

} // namespace platform
