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
  # A statically linked helper idles at about a third of the memory: most of
  # a dynamic one's resident pages are whole shared libraries it barely uses.
  option(HELPER_STATIC "Link the helper executables statically" ON)
  if(HELPER_STATIC)
    set(OPENSSL_USE_STATIC_LIBS TRUE)
    find_library(HELPER_NGHTTP2_LIBRARY NAMES libnghttp2.a REQUIRED)
    find_path(HELPER_NGHTTP2_INCLUDE nghttp2/nghttp2.h REQUIRED)
    add_library(helper_nghttp2 INTERFACE)
    target_link_libraries(helper_nghttp2 INTERFACE ${HELPER_NGHTTP2_LIBRARY})
    target_include_directories(helper_nghttp2 SYSTEM INTERFACE ${HELPER_NGHTTP2_INCLUDE})
  else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
    add_library(helper_nghttp2 INTERFACE)
    target_link_libraries(helper_nghttp2 INTERFACE PkgConfig::NGHTTP2)
  endif()
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  add_library(helper_crypto INTERFACE)
  target_link_libraries(helper_crypto INTERFACE OpenSSL::Crypto)
endif()
