#pragma once
#include <twolame.h>

#include <string>

// The entry points of the TwoLAME encoder library (MPEG Layer II), loaded by name at run
// time like LAME, so that the program runs (without MP2) where it is missing. One table per
// process, made on first use and read-only afterwards; the library is never unloaded.
struct TwoLameApi {
    static constexpr const char* libraryName = "libtwolame.so.0";

    // The 10 entry points the MP2 writer needs, in the order they are looked up.
    decltype(&::twolame_init) twolame_init = nullptr;
    decltype(&::twolame_set_num_channels) twolame_set_num_channels = nullptr;
    decltype(&::twolame_set_in_samplerate) twolame_set_in_samplerate = nullptr;
    decltype(&::twolame_set_out_samplerate) twolame_set_out_samplerate = nullptr;
    decltype(&::twolame_set_bitrate) twolame_set_bitrate = nullptr;
    decltype(&::twolame_set_mode) twolame_set_mode = nullptr;
    decltype(&::twolame_init_params) twolame_init_params = nullptr;
    decltype(&::twolame_encode_buffer_float32) twolame_encode_buffer_float32 = nullptr;
    decltype(&::twolame_encode_flush) twolame_encode_flush = nullptr;
    decltype(&::twolame_close) twolame_close = nullptr;
    // Optional; looked up, never called.
    decltype(&::twolame_get_version_name) twolame_get_version_name = nullptr;

    bool available = false;   // all 10 required entry points were found
    std::string error;        // why MP2 is unavailable; empty when it is available

    // The process-wide table, loaded by the first call (concurrent callers wait); later
    // calls return the same table, whether loading worked or not.
    static const TwoLameApi& instance();
    // A table from `library` (a file name or a path), loaded now and never unloaded.
    static TwoLameApi load(const std::string& library);
};
