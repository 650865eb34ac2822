# Cross-compiles for Windows x64 with mingw-w64 (posix thread model: std::thread and std::mutex
# need it). The static dependencies are looked up under TALVEN_WINDOWS_DEPS_PREFIX (cache variable
# or environment), which scripts/build-windows.sh fills.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TALVEN_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TALVEN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TALVEN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TALVEN_MINGW_PREFIX}-windres)

if(NOT TALVEN_WINDOWS_DEPS_PREFIX AND DEFINED ENV{TALVEN_WINDOWS_DEPS_PREFIX})
  set(TALVEN_WINDOWS_DEPS_PREFIX "$ENV{TALVEN_WINDOWS_DEPS_PREFIX}")
endif()
# try_compile projects read this file again; hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TALVEN_WINDOWS_DEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${TALVEN_MINGW_PREFIX})
if(TALVEN_WINDOWS_DEPS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${TALVEN_WINDOWS_DEPS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and try_run start the .exe files under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
