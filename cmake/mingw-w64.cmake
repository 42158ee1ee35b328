# Cross-compiles for 64-bit Windows from Debian with mingw-w64 (g++-mingw-w64-x86-64-posix):
# the POSIX thread model, which the C++ library needs for std::thread and std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ORVALE_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${ORVALE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVALE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVALE_MINGW_TRIPLE}-windres)

# Libraries and headers come from the cross root (zlib from libz-mingw-w64-dev) and from the
# libraries this build makes itself; programs run on the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${ORVALE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs built here run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
