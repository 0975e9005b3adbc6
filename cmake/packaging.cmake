# What a release build ships, through CPack (scripts/package runs it): a zip
# for Windows, a .deb for Linux. Both carry the licence and the notices of
# every library linked in.

set(_notices ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES.txt)
if(WIN32)
  set(_notice_target windows)
else()
  set(_notice_target linux)
endif()
execute_process(COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/third-party-notices ${_notice_target} ${_notices}
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "the third-party notices could not be written")
endif()

set(CPACK_PACKAGE_NAME mirondel-helper)
set(CPACK_PACKAGE_VENDOR mirondel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "loopback control API that launches one verified core program")
set(CPACK_PACKAGE_CONTACT "mirondel helper maintainers <helper@mirondel.invalid>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES OFF)  # stripped already, the debug link kept
set(CPACK_THREADS 1)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME mirondel-helper-${PROJECT_VERSION}-windows-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  install(TARGETS mirondel-helper RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/install.cmd ${PROJECT_SOURCE_DIR}/packaging/windows/uninstall.cmd
                ${PROJECT_SOURCE_DIR}/packaging/windows/stop-core.js
          DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
  install(FILES ${_notices} DESTINATION .)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # mirondel-helper_<version>_amd64.deb
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  set(CPACK_DEBIAN_PACKAGE_SECTION admin)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The synopsis is CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is what follows it.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "The helper serves a plain-text HTTP control API on 127.0.0.1 only and starts,
 stops and watches one program, the core, whose SHA-256 digest was fixed when
 the helper was built. It keeps the last 100 lines of the core's standard
 error in memory. It runs as the systemd service mirondel-helper.")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${PROJECT_SOURCE_DIR}/packaging/deb/postinst ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
      ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # Linked statically: nothing to depend on.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  install(TARGETS mirondel-helper RUNTIME DESTINATION libexec/mirondel)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/mirondel-helper.service DESTINATION /lib/systemd/system)
  # Debian's layout: a machine-readable copyright file that refers to the
  # system's licence texts, the notices beside it, the changelog of a native
  # package compressed without a time stamp.
  set(_doc ${CMAKE_BINARY_DIR}/deb-doc)
  file(MAKE_DIRECTORY ${_doc})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/copyright ${_doc}/copyright COPYONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/changelog.in ${_doc}/changelog @ONLY)
  execute_process(COMMAND gzip -9 -n -f -k ${_doc}/changelog)
  install(FILES ${_doc}/copyright ${_doc}/changelog.gz DESTINATION share/doc/mirondel-helper)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${_notices} DESTINATION share/doc/mirondel-helper)
  # Linked statically on purpose (a third of the idle memory, see the README).
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/deb/lintian-overrides DESTINATION share/lintian/overrides
          RENAME mirondel-helper)
endif()

include(CPack)
