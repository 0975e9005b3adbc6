# Run at build time: writes the expected core digest into a source file.
# DIGEST, when non-empty, is used as is; otherwise the digest of FILE is taken.
if(DIGEST STREQUAL "")
  file(SHA256 "${FILE}" DIGEST)
endif()
set(content "#include \"service/hub/core/core_digest.hpp\"\n\nnamespace helper::hub {\nstd::string_view expected_core_digest() noexcept { return \"${DIGEST}\"; }\n}  // namespace helper::hub\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
