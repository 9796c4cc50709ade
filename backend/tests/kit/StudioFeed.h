#pragma once
#include "kit/PulseServer.h"

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

namespace kit {

// The sound card of a program that runs as another user: a sound server of the test's own in
// `folder` whose socket every user reaches, with the source "studio" listed as kDevice and fed a
// constant stereo 48 kHz tone.
class StudioFeed {
public:
    static constexpr const char* kDevice = "Studio Feed A";

    explicit StudioFeed(const std::string& folder);

    // False when the sound server did not start: a missing prerequisite, whyNot() says why.
    bool serverUp() const { return pulse.ready(); }
    const std::string& whyNot() const { return pulse.whyNot(); }
    // Whether the source loaded and is fed; false with the server up is a failure of the test.
    bool feeding() const { return feeder != nullptr; }
    std::map<std::string, std::string> clientEnv() const { return pulse.clientEnv(); }

private:
    PulseServer pulse;
    std::unique_ptr<PipeFeeder> feeder;
};

// Gives `root` and everything below it (links themselves, not what they name) to uid:gid; the
// first path that could not be given, or "" when all were.
std::string giveTree(const std::string& root, uid_t uid, gid_t gid);

} // namespace kit
