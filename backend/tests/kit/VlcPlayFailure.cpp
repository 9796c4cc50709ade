#include "kit/VlcPlayFailure.h"

#include <gtest/gtest.h>
#include <vlc/vlc.h>

#include <atomic>
#include <dlfcn.h>

namespace {
std::atomic<int> toFail{0};
std::atomic<int> failed{0};

// Each test starts with nothing armed and nothing counted, whatever the tests before it in
// the same program did.
class CleanSlate : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override
    {
        toFail = 0;
        failed = 0;
    }
};

// Registered while the program starts (this file is linked only into programs that arm
// failures); gtest owns the listener from then on.
const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new CleanSlate);
    return true;
}();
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
