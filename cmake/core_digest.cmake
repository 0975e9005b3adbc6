# Settles HELPER_EMBEDDED_DIGEST, the digest of the one core executable the helper
# will launch, named by its file (the digest is taken here, at configure time) or
# by its digest. Neither means "the demo core built here" (empty), which is only
# right for development: a release build refuses it. Also runs on its own
# (cmake -D... -P cmake/core_digest.cmake), as the tests do.
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
endif()
set(HELPER_CORE_FILE "" CACHE FILEPATH "The signed core executable whose SHA-256 the helper embeds")
set(HELPER_CORE_SHA256 "" CACHE STRING
    "SHA-256 of the core executable, 64 hex characters (empty: HELPER_CORE_FILE, or the bundled demo core)")
option(HELPER_RELEASE "A build to ship: needs the core, builds no tests, strips the binaries" OFF)

set(HELPER_EMBEDDED_DIGEST "")
if(NOT HELPER_CORE_FILE STREQUAL "")
  if(NOT EXISTS "${HELPER_CORE_FILE}" OR IS_DIRECTORY "${HELPER_CORE_FILE}")
    message(FATAL_ERROR "HELPER_CORE_FILE '${HELPER_CORE_FILE}' is not a file")
  endif()
  file(SHA256 "${HELPER_CORE_FILE}" HELPER_EMBEDDED_DIGEST)
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    # A re-signed core changes the digest: configure again when the file changes.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${HELPER_CORE_FILE}")
  endif()
endif()
if(NOT HELPER_CORE_SHA256 STREQUAL "")
  # Windows tools print digests in upper case; the helper compares lower case.
  if(NOT HELPER_CORE_SHA256 MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "HELPER_CORE_SHA256 must be 64 hexadecimal characters, got '${HELPER_CORE_SHA256}'")
  endif()
  string(LENGTH "${HELPER_CORE_SHA256}" _digest_len)
  if(NOT _digest_len EQUAL 64)
    message(FATAL_ERROR "HELPER_CORE_SHA256 must be exactly 64 hexadecimal characters, got ${_digest_len}")
  endif()
  string(TOLOWER "${HELPER_CORE_SHA256}" _given_digest)
  if(NOT HELPER_EMBEDDED_DIGEST STREQUAL "" AND NOT HELPER_EMBEDDED_DIGEST STREQUAL _given_digest)
    message(FATAL_ERROR "HELPER_CORE_SHA256 ${_given_digest} is not the digest of HELPER_CORE_FILE "
                        "${HELPER_CORE_FILE} (${HELPER_EMBEDDED_DIGEST}): give one of them")
  endif()
  set(HELPER_EMBEDDED_DIGEST "${_given_digest}")
endif()
if(HELPER_EMBEDDED_DIGEST STREQUAL "")
  if(HELPER_RELEASE)
    message(FATAL_ERROR "A release build needs its core: set HELPER_CORE_FILE=<the signed core executable> "
                        "or HELPER_CORE_SHA256=<its SHA-256>. The demo core is for development builds only.")
  endif()
  message(STATUS "Core digest: the demo core's (development build)")
else()
  message(STATUS "Core digest embedded in the helper: ${HELPER_EMBEDDED_DIGEST}")
endif()
