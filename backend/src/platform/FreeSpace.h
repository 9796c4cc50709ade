#pragma once
#include <cstdint>
#include <string>

namespace platform {

// Whether the volume that holds `folder` (or its nearest existing parent, as the folder may
// not be made yet) is writable and has at least `bytes` free for this process. True when
// the volume cannot be asked: the open that follows then says what is wrong.
bool volumeHasRoom(const std::string& folder, std::uint64_t bytes);

} // namespace platform
