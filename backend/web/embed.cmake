# Embeds the web UI into the program. A small tool, built first, reads every file of the
# folder VEXMORA_WEB_FILES_DIR (the web UI's build output), gzips and scrambles each, and
# writes the table of embedded files as a C++ source in the build tree, which becomes part
# of vexmora_core. Nothing of the UI is read from disk at run time.
#
# Until the web UI has its own build, the folder is placeholder/: a minimal index page and
# the other files of the UI as small stand-ins, under the names the UI will have.
# Included from backend/CMakeLists.txt; sets VEXMORA_GENERATED_SOURCES.

if(NOT DEFINED VEXMORA_WEB_FILES_DIR)
  set(VEXMORA_WEB_FILES_DIR ${CMAKE_CURRENT_LIST_DIR}/placeholder)
endif()

find_package(ZLIB REQUIRED)

add_executable(vexmora_embed_generator ${CMAKE_CURRENT_LIST_DIR}/EmbedGenerator.cpp)
target_include_directories(vexmora_embed_generator PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(vexmora_embed_generator PRIVATE ZLIB::ZLIB)

set(VEXMORA_EMBED_OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/web/EmbeddedFileData.cpp)
# The tests compare each served file with its source through this list.
set(VEXMORA_EMBED_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/web/embedded-files.txt)

file(GLOB_RECURSE VEXMORA_WEB_FILES CONFIGURE_DEPENDS ${VEXMORA_WEB_FILES_DIR}/*)
add_custom_command(
  OUTPUT ${VEXMORA_EMBED_OUTPUT} ${VEXMORA_EMBED_MANIFEST}
  COMMAND vexmora_embed_generator ${VEXMORA_WEB_FILES_DIR} ${VEXMORA_EMBED_OUTPUT} ${VEXMORA_EMBED_MANIFEST}
  DEPENDS vexmora_embed_generator ${VEXMORA_WEB_FILES} ${CMAKE_CURRENT_LIST_DIR}/../src/remote/AssetScrambleTable.h
  COMMENT "Embedding the web UI files of ${VEXMORA_WEB_FILES_DIR}"
  VERBATIM)

set(VEXMORA_GENERATED_SOURCES ${VEXMORA_EMBED_OUTPUT})
