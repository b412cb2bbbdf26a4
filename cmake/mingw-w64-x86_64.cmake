# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix
# flavour of its compilers, whose std::thread works), finding libraries in
# MORVANE_WINDOWS_PREFIX (tools/windows.sh builds one) and running what it
# builds under Wine, through tools/windows.sh wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MORVANE_WINDOWS_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MORVANE_WINDOWS_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MORVANE_WINDOWS_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MORVANE_WINDOWS_TRIPLE}-windres)
set(CMAKE_AR ${MORVANE_WINDOWS_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${MORVANE_WINDOWS_TRIPLE}-ranlib CACHE FILEPATH "")

# Try-compile projects read this file again without the cache: the prefix
# reaches them through the environment too.
if(NOT MORVANE_WINDOWS_PREFIX AND DEFINED ENV{MORVANE_WINDOWS_PREFIX})
  set(MORVANE_WINDOWS_PREFIX "$ENV{MORVANE_WINDOWS_PREFIX}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MORVANE_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${MORVANE_WINDOWS_TRIPLE})
if(MORVANE_WINDOWS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${MORVANE_WINDOWS_PREFIX}")
  set(CMAKE_CROSSCOMPILING_EMULATOR
      /usr/bin/env "MORVANE_WINDOWS_PREFIX=${MORVANE_WINDOWS_PREFIX}"
      "${CMAKE_CURRENT_LIST_DIR}/../tools/windows.sh" wine)
endif()
# Programs that run during the build are this machine's; libraries,
# headers and packages are Windows ones.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
