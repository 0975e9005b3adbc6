# What a release build ships (scripts/package makes the packages): a zip for
# Windows through CPack, the files of the .deb for Linux. Both carry the licence and the notices of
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
  install(TARGETS mirondel-helper mirondel-ctl RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/install.cmd ${PROJECT_SOURCE_DIR}/packaging/windows/uninstall.cmd
                ${PROJECT_SOURCE_DIR}/packaging/windows/stop-core.js
          DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
  install(FILES ${_notices} DESTINATION .)
  include(CPack)
else()
  # The .deb is built by dpkg-buildpackage from packaging/debian (scripts/package),
  # which installs these files and adds what debhelper makes.
  install(TARGETS mirondel-helper RUNTIME DESTINATION libexec/mirondel)
  install(TARGETS mirondel-ctl RUNTIME DESTINATION bin)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/mirondel-ctl.1 DESTINATION share/man/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/completion/mirondel-ctl DESTINATION share/bash-completion/completions)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/mirondel-helper.service DESTINATION /lib/systemd/system)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${_notices} DESTINATION share/doc/mirondel-helper)
endif()
