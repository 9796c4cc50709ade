#pragma once

// Whether a stream carries a video track, as its decoder last saw it. The numbers are what
// the clients get in "hasVideo".
enum class VideoState : int { Undecided = -1, NoVideo = 0, HasVideo = 1 };

inline int videoStateNumber(VideoState state)
{
    return static_cast<int>(state);
}
