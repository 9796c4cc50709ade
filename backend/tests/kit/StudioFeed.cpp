/*
 * Sets up a sound source that other users can reach, stopping at the first step that fails so that
 * feeder stays null, and hands file trees to another user.
 */
#include "kit/StudioFeed.h"

#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace kit {

StudioFeed::StudioFeed(const std::string& folder) : pulse(folder)
{
    if (!pulse.ready())
        return;
    // Execute permission alone lets other users pass through the folder to the socket without
    // listing it.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    if (pulse.loadPipeSource("studio", kDevice) < 0)
        return;
    feeder = std::make_unique<PipeFeeder>(pulse.fifoOf("studio"), 2, 48000, PipeFeeder::constant(0.25f));
}

std::string giveTree(const std::string& root, uid_t uid, gid_t gid)
{
    if (::lchown(root.c_str(), uid, gid) != 0)
        return root;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (::lchown(entry.path().c_str(), uid, gid) != 0)
            return entry.path().string();
    return "";
}

} // namespace kit
