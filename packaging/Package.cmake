# What `cmake --install` puts where, and the Debian package that `cpack -G DEB` makes of it in
# the build folder: the program in /usr/bin, the systemd units, the logging configuration and
# the sound server's in /etc/vexmora-logger (conffiles), the manual page, the README, the API
# description, the copyright file and the changelog. Depends are found by dpkg-shlibdeps from
# the libraries the program links, plus what it loads at run time.
set(VEXMORA_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

# The manual page and the changelog are installed compressed, as Debian keeps them.
set(VEXMORA_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${VEXMORA_PACKAGING_OUT})
foreach(doc vexmora-logger.8 changelog)
  add_custom_command(OUTPUT ${VEXMORA_PACKAGING_OUT}/${doc}.gz
    COMMAND gzip -9nc ${VEXMORA_PACKAGING_DIR}/${doc} > ${VEXMORA_PACKAGING_OUT}/${doc}.gz
    DEPENDS ${VEXMORA_PACKAGING_DIR}/${doc} VERBATIM)
  list(APPEND VEXMORA_PACKAGING_DOCS ${VEXMORA_PACKAGING_OUT}/${doc}.gz)
endforeach()
add_custom_target(vexmora_packaging_docs ALL DEPENDS ${VEXMORA_PACKAGING_DOCS})

install(TARGETS vexmora-logger RUNTIME DESTINATION bin)
install(FILES ${VEXMORA_PACKAGING_DIR}/vexmora-logger.service ${VEXMORA_PACKAGING_DIR}/vexmora-logger-pulse.service
        DESTINATION lib/systemd/system)
install(FILES ${VEXMORA_PACKAGING_DIR}/vexmora-logger.properties ${VEXMORA_PACKAGING_DIR}/pulse.pa
        DESTINATION /etc/vexmora-logger)
install(DIRECTORY DESTINATION /etc/vexmora-logger/pulse.pa.d)
install(FILES ${VEXMORA_PACKAGING_OUT}/vexmora-logger.8.gz DESTINATION share/man/man8)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/API.md ${VEXMORA_PACKAGING_DIR}/copyright
        ${VEXMORA_PACKAGING_OUT}/changelog.gz
        DESTINATION share/doc/vexmora-logger)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexmora-logger)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Kelvanto)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Broadcast audio logger")
# One string (a list of two would reach the control file joined by a ";"), in lines of at most
# 80 characters.
set(CPACK_PACKAGE_DESCRIPTION "Records sound-card inputs and network streams around the clock into
hour-aligned segments, meters level and loudness, raises silence alarms and
serves a web UI on port 9157.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Kelvanto Vexmora team <vexmora@kelvanto.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beside what dpkg-shlibdeps finds: libVLC's plugins (loaded by libVLC) and libvlc-bin, whose
# trigger keeps the plugins' cache (without it every libVLC instance loads all 348 plugins to
# read what they are, 22 MiB of the first stream channel), libavformat (loaded at its first
# use, of the major version the program was built for), the MP3 and MP2 encoders (loaded when
# a channel of that format starts: without them such a channel cannot record), the sound
# server of vexmora-logger-pulse.service, and the tools of the maintainer scripts (passwd;
# init-system-helpers is essential).
string(REGEX MATCH "^[0-9]+" VEXMORA_AVFORMAT_MAJOR "${AV_libavformat_VERSION}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "vlc-plugin-base, libvlc-bin, libavformat${VEXMORA_AVFORMAT_MAJOR}, libmp3lame0, libtwolame0, pulseaudio, passwd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${VEXMORA_PACKAGING_DIR}/deb/postinst ${VEXMORA_PACKAGING_DIR}/deb/prerm ${VEXMORA_PACKAGING_DIR}/deb/postrm
    ${VEXMORA_PACKAGING_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
