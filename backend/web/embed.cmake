# Embeds the web UI into the program. A small tool, built first, reads every file of the
# folder VEXMORA_WEB_FILES_DIR (the web UI's build output), gzips and scrambles each, and
# writes the table of embedded files as a C++ source in the build tree, which becomes part
# of vexmora_core. Nothing of the UI is read from disk at run time.
#
# With VEXMORA_BUILD_WEB on (the default), npm builds the UI into the build tree first:
# `npm ci` runs when node_modules is missing or older than package-lock.json, and
# `npm run build` (type check, then Vite) whenever a source of the UI changes. With it off
# (the ThreadSanitizer build, machines without node) the committed stand-ins of
# placeholder/ are embedded instead, under the names the UI's files have.
# Included from backend/CMakeLists.txt; sets VEXMORA_GENERATED_SOURCES.

set(VEXMORA_WEB_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})

if(VEXMORA_BUILD_WEB)
  find_program(VEXMORA_NPM npm REQUIRED)
  set(VEXMORA_WEB_FILES_DIR ${CMAKE_CURRENT_BINARY_DIR}/web/dist)

  # npm ci rewrites node_modules as a whole, and the hidden lock file it leaves there is
  # the stamp: missing (no node_modules) or older than the lock file means install again.
  set(web_installed ${VEXMORA_WEB_SOURCE_DIR}/node_modules/.package-lock.json)
  add_custom_command(
    OUTPUT ${web_installed}
    COMMAND ${VEXMORA_NPM} ci --no-audit --no-fund
    WORKING_DIRECTORY ${VEXMORA_WEB_SOURCE_DIR}
    DEPENDS ${VEXMORA_WEB_SOURCE_DIR}/package.json ${VEXMORA_WEB_SOURCE_DIR}/package-lock.json
    COMMENT "Installing the web UI's npm packages (npm ci)"
    VERBATIM)

  file(GLOB_RECURSE web_sources CONFIGURE_DEPENDS
    ${VEXMORA_WEB_SOURCE_DIR}/src/* ${VEXMORA_WEB_SOURCE_DIR}/public/*)
  set(web_built ${CMAKE_CURRENT_BINARY_DIR}/web/ui-build.stamp)
  add_custom_command(
    OUTPUT ${web_built}
    COMMAND ${VEXMORA_NPM} run build -- --outDir ${VEXMORA_WEB_FILES_DIR} --emptyOutDir
    COMMAND ${CMAKE_COMMAND} -E touch ${web_built}
    WORKING_DIRECTORY ${VEXMORA_WEB_SOURCE_DIR}
    DEPENDS ${web_installed} ${web_sources}
      ${VEXMORA_WEB_SOURCE_DIR}/index.html ${VEXMORA_WEB_SOURCE_DIR}/vite.config.ts
      ${VEXMORA_WEB_SOURCE_DIR}/tsconfig.json
    COMMENT "Building the web UI (npm run build)"
    VERBATIM)
  set(VEXMORA_WEB_INPUTS ${web_built})
else()
  set(VEXMORA_WEB_FILES_DIR ${VEXMORA_WEB_SOURCE_DIR}/placeholder)
  file(GLOB_RECURSE VEXMORA_WEB_INPUTS CONFIGURE_DEPENDS ${VEXMORA_WEB_FILES_DIR}/*)
endif()

find_package(ZLIB REQUIRED)

add_executable(vexmora_embed_generator ${CMAKE_CURRENT_LIST_DIR}/EmbedGenerator.cpp)
target_include_directories(vexmora_embed_generator PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(vexmora_embed_generator PRIVATE ZLIB::ZLIB)

set(VEXMORA_EMBED_OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/web/EmbeddedFileData.cpp)
# The tests compare each served file with its source through this list.
set(VEXMORA_EMBED_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/web/embedded-files.txt)

add_custom_command(
  OUTPUT ${VEXMORA_EMBED_OUTPUT} ${VEXMORA_EMBED_MANIFEST}
  COMMAND vexmora_embed_generator ${VEXMORA_WEB_FILES_DIR} ${VEXMORA_EMBED_OUTPUT} ${VEXMORA_EMBED_MANIFEST}
  DEPENDS vexmora_embed_generator ${VEXMORA_WEB_INPUTS} ${CMAKE_CURRENT_LIST_DIR}/../src/remote/AssetScrambleTable.h
  COMMENT "Embedding the web UI files of ${VEXMORA_WEB_FILES_DIR}"
  VERBATIM)

set(VEXMORA_GENERATED_SOURCES ${VEXMORA_EMBED_OUTPUT})
