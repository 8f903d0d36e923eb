# `make install` and the Debian package (`make deb`, CPack's DEB generator).
#   <prefix>/bin                 fernwick-server, -client, -bench, -admin
#   <prefix>/share/fernwick      the web root: web/, actions.proto, vendor/protobuf.js
#   <prefix>/share/doc/fernwick  README.md, docs/
#   <prefix>/share/man           the manual pages of man/
#   the systemd unit             /lib/systemd/system with the prefix /usr (the
#                                package), else <prefix>/lib/systemd/system
include(GNUInstallDirs)

install(TARGETS fernwick-server fernwick-client fernwick-bench fernwick-admin
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(fernwick_web_root ${CMAKE_INSTALL_DATADIR}/fernwick)
if(EXISTS ${PROJECT_SOURCE_DIR}/web)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/ DESTINATION ${fernwick_web_root}
          PATTERN CMakeLists.txt EXCLUDE)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/actions/actions.proto DESTINATION ${fernwick_web_root})
# The browser's protobuf library, where bootstrap's npm ci has put it (looked
# for when installing, and no empty vendor/ without it).
install(CODE "
  set(fernwick_protobuf_js \"${PROJECT_SOURCE_DIR}/node_modules/protobufjs/dist/protobuf.js\")
  if(EXISTS \"\${fernwick_protobuf_js}\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${fernwick_web_root}/vendor\" TYPE FILE
         FILES \"\${fernwick_protobuf_js}\")
  endif()
")

# Globbed again at every build, so a page added to docs/ is installed (and
# the install test expects it) without a fresh configure.
file(GLOB fernwick_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${fernwick_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/vectors DESTINATION ${CMAKE_INSTALL_DOCDIR})

file(GLOB fernwick_man1 ${PROJECT_SOURCE_DIR}/man/*.1)
file(GLOB fernwick_man8 ${PROJECT_SOURCE_DIR}/man/*.8)
install(FILES ${fernwick_man1} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${fernwick_man8} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# The unit names the server by its installed path, known only when
# installing: CPack installs with its own prefix.
install(CODE "
  set(fernwick_unit_dir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(fernwick_unit_dir /lib/systemd/system)
  endif()
  set(FERNWICK_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/fernwick.service.in\"
                 \"${PROJECT_BINARY_DIR}/packaging/fernwick.service\" @ONLY)
  file(INSTALL DESTINATION \"\${fernwick_unit_dir}\" TYPE FILE
       FILES \"${PROJECT_BINARY_DIR}/packaging/fernwick.service\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fernwick)
set(CPACK_PACKAGE_VENDOR fernwick)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "server of a small multiplayer game, with its terminal client")
set(CPACK_PACKAGE_DESCRIPTION "Players move about a two-dimensional world and share one chat. \
The server listens on TCP port 6969 and keeps accounts and positions in SQLite; \
fernwick-admin backs the store up live and does its offline chores. \
The systemd unit fernwick.service is installed, not enabled.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "fernwick developers <fernwick@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The shared libraries the binaries link, found by dpkg-shlibdeps; adduser
# for postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# Installed under DESTDIR with the real prefix, so the unit's path is /usr/bin.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)

# Tests: the tree `make install` makes, the unit under systemd-analyze, the
# manual pages, and the package installed, run and removed (label package;
# not in sanitizer builds, whose binaries are not what is shipped). Each
# skips, saying why, where the machine cannot run it. The ones that build
# or install from this tree take turns.
set(fernwick_pkg_tests ${PROJECT_SOURCE_DIR}/packaging/tests)
add_test(NAME install_tree COMMAND ${fernwick_pkg_tests}/install_test.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
add_test(NAME systemd_unit COMMAND ${fernwick_pkg_tests}/unit_test.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
add_test(NAME man_pages COMMAND ${PROJECT_SOURCE_DIR}/man/man_test.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(install_tree systemd_unit man_pages PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
set_tests_properties(install_tree systemd_unit PROPERTIES RESOURCE_LOCK fernwick_build_tree)
if(NOT FERNWICK_SANITIZE)
  add_test(NAME debian_package COMMAND ${fernwick_pkg_tests}/package_test.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  set_tests_properties(debian_package PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS package
                       RESOURCE_LOCK fernwick_build_tree)
endif()
