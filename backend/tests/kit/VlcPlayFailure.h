#pragma once

namespace kit {

// Makes the next `count` calls of libVLC's libvlc_media_player_play in this test program fail
// (return -1 without starting anything), as a player whose playback cannot start; the calls
// after them reach libVLC. Linking a test that uses this puts a stand-in for that one libVLC
// function into the program. Any thread. Every test starts with none armed and none counted.
void failNextVlcPlays(int count);
// Calls that failed so far in this test.
int failedVlcPlays();

} // namespace kit
