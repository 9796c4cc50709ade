# Writes the build's identity into OUTPUT (a C++ source): the commit the sources were built
# from, "-modified" after it when tracked files differ from it, and the commit's time (UTC);
# sources without git (a tarball) say so, with the time of the build. Run by the build on
# every build (cmake -DSOURCE_DIR=... -DOUTPUT=... -P BuildId.cmake); the file is rewritten
# only when the identity changed, so an unchanged tree compiles nothing again.
find_program(GIT git)
set(commit "")
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=9 HEAD
    OUTPUT_VARIABLE commit RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # Sources unpacked inside another git work tree are not its commit.
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  get_filename_component(top "${top}" REALPATH)
  get_filename_component(source "${SOURCE_DIR}" REALPATH)
  if(failed OR NOT top STREQUAL source)
    set(commit "")
  endif()
endif()
if(commit STREQUAL "")
  set(build_id "no git commit (built from a source tree without git)")
  string(TIMESTAMP build_time "%Y-%m-%dT%H:%M:%SZ" UTC)
else()
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
    OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(build_id "${commit}")
  if(NOT changes STREQUAL "")
    string(APPEND build_id "-modified")
  endif()
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE seconds OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(ENV{SOURCE_DATE_EPOCH} "${seconds}")
  string(TIMESTAMP build_time "%Y-%m-%dT%H:%M:%SZ" UTC)
endif()
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT [[
// Made by the build (backend/BuildId.cmake): the commit the program was built from.
#include "core/BuildInfo.h"

namespace buildinfo {
const char* const buildId = "@build_id@";
const char* const buildTime = "@build_time@";
} // namespace buildinfo
]] @ONLY)
