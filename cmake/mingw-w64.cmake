# Cross-building for 64-bit Windows with Debian's MinGW-w64 toolchain
# (g++-mingw-w64-x86-64-posix: the POSIX thread model, which std::thread and
# std::mutex need). Used by the `windows` preset and, passed on, by the codec
# libraries built from source for the same target (cmake/windows-codecs.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(RS_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${RS_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RS_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${RS_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${RS_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${RS_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_NM ${RS_MINGW_TRIPLE}-nm CACHE FILEPATH "")
set(CMAKE_OBJCOPY ${RS_MINGW_TRIPLE}-objcopy CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${RS_MINGW_TRIPLE}-objdump CACHE FILEPATH "")
set(CMAKE_DLLTOOL ${RS_MINGW_TRIPLE}-dlltool CACHE FILEPATH "")

# Libraries and headers come from the target's tree (zlib of
# libz-mingw-w64-dev) and from the codec libraries' install tree, which the
# project adds to CMAKE_FIND_ROOT_PATH; programs from the build machine.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${RS_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built for the target run under Wine where CMake needs to run one.
find_program(RS_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(RS_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RS_WINE})
endif()
