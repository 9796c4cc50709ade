/*
 * Fills a table of encoder functions from a shared library at run time. One EncoderLibrary does
 * all the lookups of a load, and its verdict and error text are then copied into the table, so
 * callers check available before using the pointers.
 */
#include "writers/TwoLameApi.h"

#include "core/Log.h"
#include "writers/EncoderLibrary.h"

const TwoLameApi& TwoLameApi::instance()
{
    // A failed load is kept as well, so a library installed later is not noticed until the process
    // restarts.
    static const TwoLameApi api = load(libraryName);
    return api;
}

TwoLameApi TwoLameApi::load(const std::string& library)
{
    TwoLameApi api;
    EncoderLibrary lib(library, "MP2");
    lib.require(api.twolame_init, "twolame_init");
    lib.require(api.twolame_set_num_channels, "twolame_set_num_channels");
    lib.require(api.twolame_set_in_samplerate, "twolame_set_in_samplerate");
    lib.require(api.twolame_set_out_samplerate, "twolame_set_out_samplerate");
    lib.require(api.twolame_set_bitrate, "twolame_set_bitrate");
    lib.require(api.twolame_set_mode, "twolame_set_mode");
    lib.require(api.twolame_init_params, "twolame_init_params");
    lib.require(api.twolame_encode_buffer_float32, "twolame_encode_buffer_float32");
    lib.require(api.twolame_encode_flush, "twolame_encode_flush");
    lib.require(api.twolame_close, "twolame_close");
    lib.optional(api.twolame_get_version_name, "twolame_get_version_name");
    api.available = lib.usable();
    api.error = lib.error();
    if (api.available)
        LOG_INFO(Poco::Logger::get("Mp2Writer"), "twolame loaded (MPEG-1 Audio Layer II encoder)");
    return api;
}
