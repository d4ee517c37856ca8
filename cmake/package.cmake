# The Debian package: "cpack -G DEB" in a build folder (a Release build for
# distribution) lays out the install of that folder with the prefix /usr:
# /usr/bin/spacetally, the unit and sysusers.d entry under /usr/lib, the
# example configuration as a conffile in /etc/kelvo-exporter, the rules in
# /usr/share/spacetally and the manual page.
set(SPACETALLY_PACKAGE_MAINTAINER "spacetally maintainers <maintainers@spacetally.example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME spacetally)
set(CPACK_PACKAGE_VERSION ${SPACETALLY_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "On every scrape of its metrics path, spacetally walks the whole filesystem\n"
    "from / and answers with the allocated disk usage of every entry one and\n"
    "two levels below / as labelled gauges. It ships a systemd unit that runs\n"
    "it unprivileged, and Prometheus rules that alert on fast growth.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install runs with the prefix /usr itself and DESTDIR pointing into the
# staging folder, so the install-time paths (the unit's ExecStart, the
# configuration folder in /etc) are those of the installed system.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SPACETALLY_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS prometheus)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/dist/debian/conffiles
    ${PROJECT_SOURCE_DIR}/dist/debian/postinst
    ${PROJECT_SOURCE_DIR}/dist/debian/prerm
    ${PROJECT_SOURCE_DIR}/dist/debian/postrm)
# A native package: its packaging lives in these sources, so its version is
# the program's and its changelog is changelog.gz.
set(CPACK_DEBIAN_PACKAGE_VERSION ${CPACK_PACKAGE_VERSION})

# The Debian changelog and copyright belong to the package only, so they are
# a component that a plain "cmake --install" leaves out; the package holds
# every component in one .deb.
string(TIMESTAMP SPACETALLY_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(debian_dir ${PROJECT_BINARY_DIR}/debian)
configure_file(${PROJECT_SOURCE_DIR}/dist/debian/changelog.in ${debian_dir}/changelog @ONLY)
add_custom_command(
  OUTPUT ${debian_dir}/changelog.gz
  COMMAND ${SPACETALLY_GZIP} -9 -n -c ${debian_dir}/changelog > ${debian_dir}/changelog.gz
  DEPENDS ${debian_dir}/changelog)
add_custom_target(spacetally_debian_changelog ALL DEPENDS ${debian_dir}/changelog.gz)
install(FILES ${debian_dir}/changelog.gz ${PROJECT_SOURCE_DIR}/dist/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
# Lintian tags the package keeps on purpose, each with its reason.
install(FILES ${PROJECT_SOURCE_DIR}/dist/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME spacetally
        COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified debian)

include(CPack)
