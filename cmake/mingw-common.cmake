# MinGW-w64 cross build, shared by the 32-bit and 64-bit toolchain files, which set
# CMAKE_SYSTEM_PROCESSOR and QUELBRIN_MINGW_PREFIX first.
set(CMAKE_SYSTEM_NAME Windows)
# The posix thread model: the win32 one lacks std::thread and std::mutex.
set(CMAKE_C_COMPILER ${QUELBRIN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUELBRIN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QUELBRIN_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${QUELBRIN_MINGW_PREFIX}-dlltool)
set(CMAKE_FIND_ROOT_PATH /usr/${QUELBRIN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Windows programs built here run under Wine: tests, and whatever CMake runs at build time.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
