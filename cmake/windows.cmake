# Windows target (mingw-w64 GCC, cross build or native): Boost headers without the host's
# /usr/include, nghttp2 built for the target from Debian's source package,
# SHA-256 through BCrypt, and a static runtime so the .exe needs no mingw DLLs.
# The helper imports known DLLs only (tests/release/imports.py checks it):
# BCrypt is loaded at run time and mswsock's functions are asked of Winsock
# (src/platform/win32/), so neither library is linked.

add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
add_link_options(-static)
enable_language(RC)  # the version resource of the executables
# The message compiler of binutils, for the event log's texts.
find_program(HELPER_WINDMC NAMES x86_64-w64-mingw32-windmc windmc REQUIRED)

# The release build shares the development build's nghttp2 (same settings, same result).
set(HELPER_DEPS_DIR ${CMAKE_BINARY_DIR}/_deps CACHE PATH "Where the target's nghttp2 is built and kept")

if(CMAKE_CROSSCOMPILING)
  # A folder that holds nothing but a link to the boost headers: the host's
  # /usr/include must stay out of a cross build.
  find_path(HELPER_HOST_BOOST_INCLUDE boost/version.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
            REQUIRED)
  set(_boost_only ${HELPER_DEPS_DIR}/boost-include)
  file(MAKE_DIRECTORY ${_boost_only})
  if(NOT EXISTS ${_boost_only}/boost/version.hpp)
    file(CREATE_LINK ${HELPER_HOST_BOOST_INCLUDE}/boost ${_boost_only}/boost SYMBOLIC)
  endif()
  target_include_directories(helper_boost SYSTEM INTERFACE ${_boost_only})
  set(_ng_compiler -DCMAKE_TOOLCHAIN_FILE=${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
else()
  # A native build on Windows finds Boost where the user's CMake finds headers.
  find_path(HELPER_BOOST_INCLUDE boost/version.hpp REQUIRED)
  target_include_directories(helper_boost SYSTEM INTERFACE ${HELPER_BOOST_INCLUDE})
  set(_ng_compiler -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER})
endif()
# Asio's sockets; its AcceptEx and GetAcceptExSockaddrs are helper_platform's.
target_link_libraries(helper_boost INTERFACE ws2_32)

# --- nghttp2 -----------------------------------------------------------------
# Built once per build folder at configure time (its configure step alone takes
# most of a minute) and reused until the source or the settings change.
file(GLOB _nghttp2_candidates LIST_DIRECTORIES true /usr/local/src/mirondel-helper/nghttp2-*)
list(FILTER _nghttp2_candidates EXCLUDE REGEX "\\.(tar\\..*|dsc)$")
list(SORT _nghttp2_candidates)
list(POP_BACK _nghttp2_candidates _nghttp2_default)
set(HELPER_NGHTTP2_SOURCE "${_nghttp2_default}" CACHE PATH
    "Unpacked nghttp2 source tree (scripts/setup fetches Debian's with apt-get source)")
if(NOT EXISTS "${HELPER_NGHTTP2_SOURCE}/lib/nghttp2_session.c")
  message(FATAL_ERROR "nghttp2 source not found at '${HELPER_NGHTTP2_SOURCE}': run scripts/setup "
                      "or set HELPER_NGHTTP2_SOURCE")
endif()

set(_ng_prefix ${HELPER_DEPS_DIR}/nghttp2)
set(_ng_args
  -G ${CMAKE_GENERATOR}
  ${_ng_compiler}
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX=${_ng_prefix}
  -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF
  -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF
  # The posix compiler finds clock_gettime, and the library then refers to a
  # time_now_sec that its Windows branch never defines.
  -DHAVE_CLOCK_GETTIME=0)
file(SHA256 ${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake _toolchain_hash)
set(_ng_stamp_text "${HELPER_NGHTTP2_SOURCE}\n${_ng_args}\n${_toolchain_hash}\n")
set(_ng_stamp ${_ng_prefix}/.built-with)
set(_ng_lib ${_ng_prefix}/lib/libnghttp2.a)
set(_ng_old_stamp "")
if(EXISTS ${_ng_stamp})
  file(READ ${_ng_stamp} _ng_old_stamp)
endif()
if(NOT EXISTS ${_ng_lib} OR NOT _ng_old_stamp STREQUAL _ng_stamp_text)
  message(STATUS "Building nghttp2 for the target from ${HELPER_NGHTTP2_SOURCE} (once per build folder)")
  set(_ng_build ${HELPER_DEPS_DIR}/nghttp2-build)
  file(REMOVE_RECURSE ${_ng_build} ${_ng_prefix})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${HELPER_NGHTTP2_SOURCE} -B ${_ng_build} ${_ng_args}
                  OUTPUT_FILE ${HELPER_DEPS_DIR}/nghttp2-configure.log
                  ERROR_FILE ${HELPER_DEPS_DIR}/nghttp2-configure.log
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "nghttp2 configure failed, see ${HELPER_DEPS_DIR}/nghttp2-configure.log")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${_ng_build} --target install -j 2
                  OUTPUT_FILE ${HELPER_DEPS_DIR}/nghttp2-build.log
                  ERROR_FILE ${HELPER_DEPS_DIR}/nghttp2-build.log
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT EXISTS ${_ng_lib})
    message(FATAL_ERROR "nghttp2 build failed, see ${HELPER_DEPS_DIR}/nghttp2-build.log")
  endif()
  file(REMOVE_RECURSE ${_ng_build})
  file(WRITE ${_ng_stamp} "${_ng_stamp_text}")
endif()

add_library(helper_nghttp2 INTERFACE)
target_include_directories(helper_nghttp2 SYSTEM INTERFACE ${_ng_prefix}/include)
# Without it the headers declare the functions dllimport and the link fails on __imp_nghttp2_*.
target_compile_definitions(helper_nghttp2 INTERFACE NGHTTP2_STATICLIB)
target_link_libraries(helper_nghttp2 INTERFACE ${_ng_lib})

# SHA-256: BCrypt, loaded at run time.
add_library(helper_crypto INTERFACE)
