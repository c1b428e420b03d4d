# Cross-builds KANVEL.dll for 32-bit Windows with mingw-w64:
#   cmake -S . -B build/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake
# The "posix" thread model of the compiler provides std::mutex and std::thread; the
# library links it statically, so the DLL imports only Windows system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KANVEL_MINGW_PREFIX i686-w64-mingw32)

set(CMAKE_C_COMPILER ${KANVEL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KANVEL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KANVEL_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KANVEL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under wine.
find_program(KANVEL_WINE wine)
if(KANVEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KANVEL_WINE})
endif()
