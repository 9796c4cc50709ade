#pragma once
#include <lame/lame.h>

#include <string>

// The entry points of the LAME encoder library, which is not linked at build time but
// loaded by name at run time, so that the program runs (without MP3) where it is missing.
// One table per process, made on first use and read-only afterwards; the library is
// never unloaded. Only the header's declarations are used here, for the types.
struct LameApi {
    static constexpr const char* libraryName = "libmp3lame.so.0";

    // The 13 entry points the MP3 writer needs, in the order they are looked up.
    decltype(&::lame_init) lame_init = nullptr;
    decltype(&::lame_set_in_samplerate) lame_set_in_samplerate = nullptr;
    decltype(&::lame_set_out_samplerate) lame_set_out_samplerate = nullptr;
    decltype(&::lame_set_num_channels) lame_set_num_channels = nullptr;
    decltype(&::lame_set_brate) lame_set_brate = nullptr;
    decltype(&::lame_set_mode) lame_set_mode = nullptr;
    decltype(&::lame_set_quality) lame_set_quality = nullptr;
    decltype(&::lame_set_bWriteVbrTag) lame_set_bWriteVbrTag = nullptr;
    decltype(&::lame_init_params) lame_init_params = nullptr;
    decltype(&::lame_encode_buffer_interleaved_ieee_float) lame_encode_buffer_interleaved_ieee_float = nullptr;
    decltype(&::lame_encode_buffer_ieee_float) lame_encode_buffer_ieee_float = nullptr;
    decltype(&::lame_encode_flush) lame_encode_flush = nullptr;
    decltype(&::lame_close) lame_close = nullptr;
    // Optional: only names the version in the log.
    decltype(&::get_lame_version) get_lame_version = nullptr;

    bool available = false;   // all 13 required entry points were found
    std::string error;        // why MP3 is unavailable; empty when it is available

    // The process-wide table: the first call loads libraryName while concurrent callers
    // wait; every later call returns the same table, whether loading worked or not.
    static const LameApi& instance();
    // A table from `library` (a file name or a path), loaded now and never unloaded.
    static LameApi load(const std::string& library);
};
