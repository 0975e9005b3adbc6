# Boost is used header-only (Asio, Beast, JSON, System) on both targets, so a
# cross build needs nothing but the headers.
add_library(helper_boost INTERFACE)
if(NOT WIN32)  # the Windows side gives its own boost-only include folder
  find_path(HELPER_BOOST_INCLUDE boost/version.hpp REQUIRED)
  target_include_directories(helper_boost SYSTEM INTERFACE ${HELPER_BOOST_INCLUDE})
endif()
target_compile_definitions(helper_boost INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_JSON_NO_LIB BOOST_SYSTEM_NO_LIB BOOST_CONTAINER_NO_LIB)

find_package(Threads REQUIRED)

if(WIN32)
  include(cmake/windows.cmake)
else()
  # Linked against the system's shared libraries, so that the distribution's
  # security updates of nghttp2, OpenSSL and the C library reach the helper.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
  add_library(helper_nghttp2 INTERFACE)
  target_link_libraries(helper_nghttp2 INTERFACE PkgConfig::NGHTTP2)
  # What the helper says to systemd and the journal.
  pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
  add_library(helper_systemd INTERFACE)
  target_link_libraries(helper_systemd INTERFACE PkgConfig::SYSTEMD)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  add_library(helper_crypto INTERFACE)
  target_link_libraries(helper_crypto INTERFACE OpenSSL::Crypto)
endif()
