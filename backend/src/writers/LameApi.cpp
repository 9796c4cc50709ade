/*
 * Builds the table of LAME entry points by looking each one up by name in the shared library at
 * run time. The lookups all run before the table is marked available or given its error text, and
 * Mp3Writer reads that mark before it calls through a pointer.
 */
#include "writers/LameApi.h"

#include "core/Log.h"
#include "writers/EncoderLibrary.h"

const LameApi& LameApi::instance()
{
    static const LameApi api = load(libraryName);
    return api;
}

LameApi LameApi::load(const std::string& library)
{
    LameApi api;
    EncoderLibrary lib(library, "MP3");
    lib.require(api.lame_init, "lame_init");
    lib.require(api.lame_set_in_samplerate, "lame_set_in_samplerate");
    lib.require(api.lame_set_out_samplerate, "lame_set_out_samplerate");
    lib.require(api.lame_set_num_channels, "lame_set_num_channels");
    lib.require(api.lame_set_brate, "lame_set_brate");
    lib.require(api.lame_set_mode, "lame_set_mode");
    lib.require(api.lame_set_quality, "lame_set_quality");
    lib.require(api.lame_set_bWriteVbrTag, "lame_set_bWriteVbrTag");
    lib.require(api.lame_init_params, "lame_init_params");
    lib.require(api.lame_encode_buffer_interleaved_ieee_float, "lame_encode_buffer_interleaved_ieee_float");
    lib.require(api.lame_encode_buffer_ieee_float, "lame_encode_buffer_ieee_float");
    lib.require(api.lame_encode_flush, "lame_encode_flush");
    lib.require(api.lame_close, "lame_close");
    // Left out of the verdict below: a library without it still gives a usable table, so the
    // pointer is tested before the call.
    lib.optional(api.get_lame_version, "get_lame_version");
    // Taken after the last lookup, so that one missing required function makes the whole table
    // unavailable.
    api.available = lib.usable();
    api.error = lib.error();
    if (api.available) {
        const char* version = api.get_lame_version ? api.get_lame_version() : nullptr;
        LOG_INFO(Poco::Logger::get("Mp3Writer"),
                 std::string("libmp3lame loaded, version ") + (version ? version : "unknown"));
    }
    return api;
}
