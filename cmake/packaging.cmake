# The Debian package: scripts/package.sh runs cpack on this.
#
#   /opt/tolvane/tolvane          the executable
#   /opt/tolvane/config.ini   ->  /etc/tolvane/config.ini, so the agent's save
#                                 of its ID writes the real file
#   /usr/share/tolvane/config.ini the template of /etc/tolvane/config.ini
#   /usr/lib/systemd/system/Tolvane.service
#                                 the service: the unit "tolvane -service
#                                 install" writes, made at build time by
#                                 tools/unit from the agent's own text, with
#                                 the sandbox of packaging/systemd/sandbox.conf
#                                 (the user tolvane, no privilege)
#
# The maintainer scripts enable, start and stop that unit with debhelper's
# deb-systemd-helper and deb-systemd-invoke; they never run the agent, which
# would read a configuration that its user can write. postinst makes, and purge removes, what the agent writes: the user tolvane,
# /etc/tolvane/config.ini (from the template, only when it is absent: it is
# not a conffile, since the agent rewrites it), /var/lib/tolvane/ (the queue)
# and /var/log/tolvane/ (the log file).
#
# Destinations are relative to CPACK_PACKAGING_INSTALL_PREFIX, "/".

set(pkg_src ${CMAKE_SOURCE_DIR}/packaging)
set(pkg_gen ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${pkg_gen})

install(TARGETS tolvane RUNTIME DESTINATION opt/tolvane)
file(CREATE_LINK /etc/tolvane/config.ini ${pkg_gen}/config.ini SYMBOLIC)
install(FILES ${pkg_gen}/config.ini DESTINATION opt/tolvane)
install(FILES ${pkg_src}/config.ini DESTINATION usr/share/tolvane)
# /usr/lib/systemd/system is where both Debian 12 and 13 look (13's lintian
# calls /lib an aliased location).
set(pkg_unit ${pkg_gen}/Tolvane.service)
add_custom_command(OUTPUT ${pkg_unit}
                   COMMAND tolvane_unit /opt/tolvane/tolvane ${pkg_src}/config.ini
                           ${pkg_src}/systemd/sandbox.conf ${pkg_unit}
                   DEPENDS tolvane_unit ${pkg_src}/config.ini ${pkg_src}/systemd/sandbox.conf
                   COMMENT "Making the package's systemd unit")
if(TOLVANE_FUZZ)
  add_custom_target(package_unit DEPENDS ${pkg_unit})
else()
  add_custom_target(package_unit ALL DEPENDS ${pkg_unit})
endif()
install(FILES ${pkg_unit} DESTINATION usr/lib/systemd/system)

# Debian's documentation files: the copyright and a compressed changelog
# (gzip -n, so the package does not change with the build time).
execute_process(COMMAND gzip -9nc ${pkg_src}/debian/changelog
                OUTPUT_FILE ${pkg_gen}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pkg_src}/debian/changelog)
install(FILES ${pkg_src}/debian/copyright ${pkg_gen}/changelog.gz DESTINATION usr/share/doc/tolvane)
install(FILES ${pkg_src}/debian/lintian-overrides DESTINATION usr/share/lintian/overrides
        RENAME tolvane)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_SET_DESTDIR OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "Tolvane <support@tolvane.com>")
# CPack writes the summary as the synopsis line, then this text below it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "agent linking a POS terminal to the Tolvane Portal")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "Links a shop's point-of-sale terminal to the Tolvane Portal: it keeps a\n"
       "WebSocket connection to the portal, performs the HTTP requests the portal\n"
       "sends for the terminal and answers with the terminal's replies, queueing\n"
       "answers on disk while the connection is down. Runs as a system service\n"
       "and serves a status page and metrics on 127.0.0.1:7720.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://portal.tolvane.com")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst creates the system user with adduser; deb-systemd-helper comes
# with init-system-helpers (essential, named as Debian's units do).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${pkg_src}/debian/postinst ${pkg_src}/debian/prerm ${pkg_src}/debian/postrm)
include(CPack)
