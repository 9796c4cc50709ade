#include "kit/VlcPlayFailure.h"

#include <vlc/vlc.h>

#include <atomic>
#include <dlfcn.h>

namespace {
std::atomic<int> toFail{0};
std::atomic<int> failed{0};
} // namespace

namespace kit {

void failNextVlcPlays(int count)
{
    toFail = count;
}

int failedVlcPlays()
{
    return failed;
}

} // namespace kit

// Defined in the program itself, so the program's calls come here before libVLC's own.
extern "C" int libvlc_media_player_play(libvlc_media_player_t* player)
{
    using Play = int (*)(libvlc_media_player_t*);
    static const Play real = reinterpret_cast<Play>(::dlsym(RTLD_NEXT, "libvlc_media_player_play"));
    int left = toFail.load();
    while (left > 0) {
        if (toFail.compare_exchange_weak(left, left - 1)) {
            ++failed;
            return -1;
        }
    }
    return real ? real(player) : -1;
}
