# Stand-ins for the encoder libraries that the MP3 and MP2 writers load at run time, each
# lacking the entry points its name says; test_writers finds them in ENCODER_STUB_DIR.
set(ENCODER_STUB_DIR ${CMAKE_CURRENT_BINARY_DIR}/encoder-stubs)
set(encoder_stubs
  "lame_without_flush_and_version:OMIT_lame_encode_flush,OMIT_get_lame_version"
  "lame_without_version:OMIT_get_lame_version"
  "twolame_without_encode:OMIT_twolame_encode_buffer_float32")
foreach(stub IN LISTS encoder_stubs)
  string(REPLACE ":" ";" parts "${stub}")
  list(POP_FRONT parts name)
  string(REPLACE "," ";" omitted "${parts}")
  add_library(stub_${name} SHARED ${CMAKE_CURRENT_LIST_DIR}/EncoderStub.cpp)
  target_compile_definitions(stub_${name} PRIVATE ${omitted})
  target_compile_options(stub_${name} PRIVATE -fvisibility=hidden)
  set_target_properties(stub_${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ENCODER_STUB_DIR})
  add_dependencies(test_writers stub_${name})
endforeach()
target_compile_definitions(test_writers PRIVATE ENCODER_STUB_DIR="${ENCODER_STUB_DIR}")
