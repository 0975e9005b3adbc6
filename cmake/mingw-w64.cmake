# Cross build for 64-bit Windows with Debian's mingw-w64. The -posix compiler
# variants are required: the win32-threads ones have no std::mutex in GCC 12.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HELPER_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HELPER_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HELPER_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${HELPER_MINGW_TRIPLE}-windres)

# Headers and libraries come from the target's sysroot only, never from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${HELPER_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the .exe tests under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
