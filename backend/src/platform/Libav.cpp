#include "platform/Libav.h"

#include "platform/SharedLibrary.h"

#include <cstdarg>
#include <type_traits>

#define VEXMORA_LIBAV_TEXT(x) #x
#define VEXMORA_LIBAV_SONAME(library, major) library ".so." VEXMORA_LIBAV_TEXT(major)

namespace {

void ignoreLibavMessage(void*, int, const char*, va_list) {}

struct Loaded {
    platform::Libav table;
    std::string error;
};

// libavformat's handle finds the entry points of libavcodec and libavutil too: they are its
// own dependencies, loaded with it. The major version is the one the headers were made for.
Loaded load()
{
    Loaded loaded;
    const char* const soname = VEXMORA_LIBAV_SONAME("libavformat", LIBAVFORMAT_VERSION_MAJOR);
    const platform::SharedLibrary library = platform::SharedLibrary::load(soname, &loaded.error);
    if (!library.loaded()) {
        loaded.error = std::string(soname) + " could not be loaded (" + loaded.error + ")";
        return loaded;
    }
    std::string missing;
    auto find = [&](auto& slot, const char* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(library.symbol(name));
        if (!slot)
            missing += std::string(" ") + name;
    };
#define VEXMORA_LIBAV_FIND(name) find(loaded.table.name, #name);
    VEXMORA_LIBAV_FUNCTIONS(VEXMORA_LIBAV_FIND)
#undef VEXMORA_LIBAV_FIND
    if (!missing.empty()) {
        loaded.error = std::string(soname) + " is missing entry point(s):" + missing;
        return loaded;
    }
    loaded.table.av_log_set_level(AV_LOG_QUIET);
    loaded.table.av_log_set_callback(ignoreLibavMessage);
    return loaded;
}

} // namespace

const platform::Libav* platform::libav(std::string* error)
{
    static const Loaded loaded = load(); // thread-safe, once
    if (!loaded.error.empty()) {
        if (error)
            *error = loaded.error;
        return nullptr;
    }
    return &loaded.table;
}

void platform::preloadLibavcodec()
{
    static const bool once = [] {
        std::string ignored; // a failure shows to whoever needs libav, in its own words
        return SharedLibrary::load(VEXMORA_LIBAV_SONAME("libavcodec", LIBAVCODEC_VERSION_MAJOR), &ignored).loaded();
    }();
    (void)once;
}
