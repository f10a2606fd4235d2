# Debian packages: tovrel (desktop client), tovrel-engine and tovrel-server, one CPack
# component each. `make package` builds them into build/packages; test binaries, the
# automation build and benchmarks belong to no component and are never packaged.
include(GNUInstallDirs)

set(TOVREL_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the packages")
set(TOVREL_PACKAGE_MAINTAINER "Tovrel developers <packages@tovrel.invalid>" CACHE STRING
  "Maintainer field of the packages")
# The date of this release, for the Debian changelog, the AppStream release and man pages.
set(TOVREL_RELEASE_DATE "2026-12-15")

set(_pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(_pkg_out ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_pkg_out})
set(TOVREL_DEB_VERSION "${PROJECT_VERSION}-${TOVREL_PACKAGE_RELEASE}")

# Packages install under /usr; the unit and the configuration live where the system looks.
set(_pkg_etc /etc/tovrel)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_get_variable(_pkg_unitdir systemd systemdsystemunitdir)
endif()
if(NOT _pkg_unitdir)
  set(_pkg_unitdir /lib/systemd/system)
endif()

# Hardened binaries as Debian builds them: full RELRO and bound symbols.
if(NOT TOVREL_SANITIZE)
  foreach(_program tovrel tovrel-engine tovrel-server)
    if(TARGET ${_program})
      target_link_options(${_program} PRIVATE -Wl,-z,relro -Wl,-z,now)
    endif()
  endforeach()
endif()

# ---- generated files: changelog, man pages, metainfo -------------------------------------
execute_process(COMMAND date -u -d "${TOVREL_RELEASE_DATE} 00:00:00" "+%s"
  OUTPUT_VARIABLE TOVREL_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND date -u -R -d "${TOVREL_RELEASE_DATE} 00:00:00"
  OUTPUT_VARIABLE TOVREL_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CPACK_PACKAGE_CONTACT "${TOVREL_PACKAGE_MAINTAINER}")
configure_file(${_pkg_src}/changelog.in ${_pkg_out}/changelog.Debian @ONLY)
configure_file(${_pkg_src}/org.tovrel.Tovrel.metainfo.xml ${_pkg_out}/org.tovrel.Tovrel.metainfo.xml @ONLY)

find_program(TOVREL_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${_pkg_out}/changelog.Debian.gz
  COMMAND ${TOVREL_GZIP} -9nc ${_pkg_out}/changelog.Debian > ${_pkg_out}/changelog.Debian.gz
  DEPENDS ${_pkg_out}/changelog.Debian
  COMMENT "Compressing the Debian changelog")
set(_pkg_generated ${_pkg_out}/changelog.Debian.gz)

# Man pages from each program's own --help, so they never drift from it.
find_program(TOVREL_HELP2MAN help2man)
set(_pkg_man_sections "")
function(tovrel_man_page program description)
  if(NOT TOVREL_HELP2MAN OR NOT TARGET ${program})
    return()
  endif()
  set(_page ${_pkg_out}/man/${program}.1.gz)
  add_custom_command(OUTPUT ${_page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_pkg_out}/man
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${TOVREL_RELEASE_EPOCH}
      ${TOVREL_HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
      --name=${description} --output=${_pkg_out}/man/${program}.1 $<TARGET_FILE:${program}>
    COMMAND ${TOVREL_GZIP} -9nf ${_pkg_out}/man/${program}.1
    DEPENDS ${program}
    COMMENT "Writing the man page of ${program}")
  set(_pkg_generated ${_pkg_generated} ${_page} PARENT_SCOPE)
endfunction()
tovrel_man_page(tovrel "remote screen viewing and remote control")
tovrel_man_page(tovrel-engine "headless Tovrel client speaking JSON lines")
tovrel_man_page(tovrel-server "Tovrel device service and relay")
add_custom_target(tovrel_package_files ALL DEPENDS ${_pkg_generated})

# tovrel finds resources/ui.html beside its own executable: the program lives in
# /usr/lib/tovrel with a link to the page in /usr/share, and /usr/bin/tovrel links to it.
file(CREATE_LINK ../lib/tovrel/tovrel ${_pkg_out}/tovrel SYMBOLIC)
file(CREATE_LINK ../../share/tovrel/resources ${_pkg_out}/resources SYMBOLIC)

function(tovrel_install_docs component package)
  install(FILES ${_pkg_src}/copyright ${_pkg_out}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  # Not uploaded to Debian, so there is no bug for the first upload to close.
  file(WRITE ${_pkg_out}/lintian/${package} "${package}: initial-upload-closes-no-bugs\n")
  install(FILES ${_pkg_out}/lintian/${package}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
  if(TOVREL_HELP2MAN AND TARGET ${package})
    install(FILES ${_pkg_out}/man/${package}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  endif()
endfunction()

# ---- tovrel: the desktop client ---------------------------------------------------------
if(TARGET tovrel)
  install(TARGETS tovrel RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR}/tovrel COMPONENT desktop)
  install(FILES ${_pkg_out}/resources DESTINATION ${CMAKE_INSTALL_LIBDIR}/tovrel COMPONENT desktop)
  install(FILES ${_pkg_out}/tovrel DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT desktop)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/ui.html
    DESTINATION ${CMAKE_INSTALL_DATADIR}/tovrel/resources COMPONENT desktop)
  install(FILES ${_pkg_src}/org.tovrel.Tovrel.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)
  install(FILES ${_pkg_src}/org.tovrel.Tovrel.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT desktop)
  install(FILES ${_pkg_out}/org.tovrel.Tovrel.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT desktop)
  tovrel_install_docs(desktop tovrel)
endif()

# ---- tovrel-engine ----------------------------------------------------------------------
if(TARGET tovrel-engine)
  install(TARGETS tovrel-engine RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT engine)
  tovrel_install_docs(engine tovrel-engine)
endif()

# ---- tovrel-server: the program, its unit, its configuration ----------------------------
install(TARGETS tovrel-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(FILES ${_pkg_src}/tovrel-server.service DESTINATION ${_pkg_unitdir} COMPONENT server)
install(FILES ${_pkg_src}/server.conf DESTINATION ${_pkg_etc} COMPONENT server)
install(PROGRAMS ${_pkg_src}/acme-deploy-hook DESTINATION ${CMAKE_INSTALL_LIBDIR}/tovrel-server COMPONENT server)
tovrel_install_docs(server tovrel-server)

set(_pkg_server_control ${_pkg_out}/server-control)
file(MAKE_DIRECTORY ${_pkg_server_control})
foreach(_script postinst prerm postrm)
  file(COPY_FILE ${_pkg_src}/server-${_script} ${_pkg_server_control}/${_script} ONLY_IF_DIFFERENT)
endforeach()
file(WRITE ${_pkg_server_control}/conffiles "${_pkg_etc}/server.conf\n")

# ---- CPack ------------------------------------------------------------------------------
# Packing takes what the build made and builds nothing itself (`make package` builds first):
# the package tests then pack the tree under test as it is, in seconds.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovrel)
set(CPACK_PACKAGE_VENDOR "Tovrel developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# With DESTDIR packing the install runs at CPACK_INSTALL_PREFIX, whatever the build's own
# prefix (/usr/local by default) is; /etc and the unit directory land in the package too.
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL server)
if(TARGET tovrel)
  list(APPEND CPACK_COMPONENTS_ALL desktop)
endif()
if(TARGET tovrel-engine)
  list(APPEND CPACK_COMPONENTS_ALL engine)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TOVREL_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME tovrel)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "fonts-thai-tlwg | fonts-noto-core")
set(CPACK_COMPONENT_DESKTOP_DESCRIPTION "remote screen viewing and remote control
Tovrel shows this computer's device ID and a six-digit PIN. Someone who
knows both can ask to view and control its screen; the owner accepts or
refuses each request. Screen, input and files are encrypted end to end
(X25519, AES-256-GCM), so the relay in between only forwards them. The
two users can chat and send a file.

This package holds the desktop client: a small window with a Thai user
interface (GTK and WebKitGTK).")

set(CPACK_DEBIAN_ENGINE_PACKAGE_NAME tovrel-engine)
set(CPACK_COMPONENT_ENGINE_DESCRIPTION "headless Tovrel client speaking JSON lines
tovrel-engine does what the Tovrel desktop client does without a window:
it goes online on a Tovrel server, requests or accepts sessions, shares
this screen or receives another one, and sends input. It reads commands
as JSON lines on its standard input and writes events as JSON lines on
its standard output, for scripts and other front ends.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME tovrel-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "ssl-cert")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "certbot")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${_pkg_server_control}/conffiles ${_pkg_server_control}/postinst
  ${_pkg_server_control}/prerm ${_pkg_server_control}/postrm)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "Tovrel device service and relay
tovrel-server registers Tovrel devices, issues relay tickets and relays
sessions between devices, all on one TLS port (HTTPS and WebSocket). It
keeps its devices in an SQLite database and never sees screen, input or
file contents in clear.

The package runs it as a sandboxed systemd service configured in
/etc/tovrel/server.conf. A renewed certificate is loaded without
dropping connected devices.")

include(CPack)

# Package tests need all three programs and the test helpers.
if((NOT DEFINED BUILD_TESTING OR BUILD_TESTING) AND TARGET tovrel AND TARGET tovrel-engine
   AND TARGET tovrel_test_support)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/packaging ${CMAKE_BINARY_DIR}/tests/packaging)
endif()
