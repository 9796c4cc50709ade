// A stand-in for the LAME and TwoLAME libraries: every entry point the writers look up,
// doing nothing, each left out when OMIT_<name> is defined, so a test can load a library
// that lacks exactly the entry points it names. Encoding yields no bytes.
#define ENTRY extern "C" __attribute__((visibility("default")))

namespace {
// One static byte whose address serves as the handle for both stub libraries. It holds no state,
// so any number of open encoders can share it, and nothing has to be freed.
char handle;
}

#ifndef OMIT_lame_init
// LAME reports a failed init with a null pointer, so the stub returns a real address and a caller
// goes on to the setters.
ENTRY void* lame_init() { return &handle; }
#endif
#ifndef OMIT_lame_set_in_samplerate
// Zero is LAME's success code. The arguments are ignored, so any value is accepted here and in the
// setters below.
ENTRY int lame_set_in_samplerate(void*, int) { return 0; }
#endif
#ifndef OMIT_lame_set_out_samplerate
ENTRY int lame_set_out_samplerate(void*, int) { return 0; }
#endif
#ifndef OMIT_lame_set_num_channels
ENTRY int lame_set_num_channels(void*, int) { return 0; }
#endif
#ifndef OMIT_lame_set_brate
ENTRY int lame_set_brate(void*, int) { return 0; }
#endif
#ifndef OMIT_lame_set_mode
ENTRY int lame_set_mode(void*, int) { return 0; }
#endif
#ifndef OMIT_lame_set_quality
ENTRY int lame_set_quality(void*, int) { return 0; }
#endif
#ifndef OMIT_lame_set_bWriteVbrTag
ENTRY int lame_set_bWriteVbrTag(void*, int) { return 0; }
#endif
#ifndef OMIT_lame_init_params
ENTRY int lame_init_params(void*) { return 0; }
#endif
#ifndef OMIT_lame_encode_buffer_interleaved_ieee_float
// The result is the number of bytes put in the output buffer and a negative value is an error, so
// 0 means success with nothing to write. The buffer is left untouched.
ENTRY int lame_encode_buffer_interleaved_ieee_float(void*, const float*, int, unsigned char*, int) { return 0; }
#endif
#ifndef OMIT_lame_encode_buffer_ieee_float
ENTRY int lame_encode_buffer_ieee_float(void*, const float*, const float*, int, unsigned char*, int) { return 0; }
#endif
#ifndef OMIT_lame_encode_flush
ENTRY int lame_encode_flush(void*, unsigned char*, int) { return 0; }
#endif
#ifndef OMIT_lame_close
ENTRY int lame_close(void*) { return 0; }
#endif
#ifndef OMIT_get_lame_version
ENTRY const char* get_lame_version() { return "stub"; }
#endif

#ifndef OMIT_twolame_init
// Same shared byte as lame_init, again non-null to mean success.
ENTRY void* twolame_init() { return &handle; }
#endif
#ifndef OMIT_twolame_set_num_channels
ENTRY int twolame_set_num_channels(void*, int) { return 0; }
#endif
#ifndef OMIT_twolame_set_in_samplerate
ENTRY int twolame_set_in_samplerate(void*, int) { return 0; }
#endif
#ifndef OMIT_twolame_set_out_samplerate
ENTRY int twolame_set_out_samplerate(void*, int) { return 0; }
#endif
#ifndef OMIT_twolame_set_bitrate
ENTRY int twolame_set_bitrate(void*, int) { return 0; }
#endif
#ifndef OMIT_twolame_set_mode
ENTRY int twolame_set_mode(void*, int) { return 0; }
#endif
#ifndef OMIT_twolame_init_params
ENTRY int twolame_init_params(void*) { return 0; }
#endif
#ifndef OMIT_twolame_encode_buffer_float32
ENTRY int twolame_encode_buffer_float32(void*, const float*, const float*, int, unsigned char*, int) { return 0; }
#endif
#ifndef OMIT_twolame_encode_flush
ENTRY int twolame_encode_flush(void*, unsigned char*, int) { return 0; }
#endif
#ifndef OMIT_twolame_close
// Takes the address of the caller's handle, unlike lame_close, and clears it, so the caller is
// left with null. The pointer passed in must not be null.
ENTRY void twolame_close(void** options) { *options = nullptr; }
#endif
#ifndef OMIT_twolame_get_version_name
ENTRY const char* twolame_get_version_name(void*) { return "stub"; }
#endif
