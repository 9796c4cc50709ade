# What `cmake --install` puts where, and the Debian package that `cpack -G DEB` makes of it in
# the build folder: the program in /usr/bin, the systemd unit, the example logging properties
# and the README. Depends are found by dpkg-shlibdeps from the libraries the program links;
# the encoders it loads at run time are recommended.
set(VEXMORA_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

install(TARGETS vexmora-logger RUNTIME DESTINATION bin)
install(FILES ${VEXMORA_PACKAGING_DIR}/vexmora-logger.service DESTINATION lib/systemd/system)
install(FILES ${VEXMORA_PACKAGING_DIR}/vexmora-logger.properties.example ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION share/doc/vexmora-logger)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexmora-logger)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Kelvanto)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Broadcast audio logger")
set(CPACK_PACKAGE_DESCRIPTION
    "Records sound-card inputs and network streams around the clock into hour-aligned segments,\n"
    "meters level and loudness, raises silence alarms and serves a web UI on port 9157.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Kelvanto Vexmora team <vexmora@kelvanto.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beside what dpkg-shlibdeps finds: libVLC's plugins (loaded by libVLC) and libvlc-bin, whose
# trigger keeps the plugins' cache (without it every libVLC instance loads all 348 plugins to
# read what they are, 22 MiB of the first stream channel), libavformat (loaded at its first
# use, of the major version the program was built for), and the tools of the maintainer scripts.
string(REGEX MATCH "^[0-9]+" VEXMORA_AVFORMAT_MAJOR "${AV_libavformat_VERSION}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "vlc-plugin-base, libvlc-bin, libavformat${VEXMORA_AVFORMAT_MAJOR}, passwd, init-system-helpers")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libmp3lame0, libtwolame0, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${VEXMORA_PACKAGING_DIR}/deb/postinst ${VEXMORA_PACKAGING_DIR}/deb/prerm ${VEXMORA_PACKAGING_DIR}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
