# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (posix thread model: std::mutex, std::jthread).
# QV_MINGW_PREFIX (cache variable or environment) names the dependency prefix that scripts/windows-deps made.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QV_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QV_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QV_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QV_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT QV_MINGW_PREFIX AND DEFINED ENV{QV_MINGW_PREFIX})
  set(QV_MINGW_PREFIX "$ENV{QV_MINGW_PREFIX}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QV_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${QV_MINGW_TRIPLE})
if(QV_MINGW_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${QV_MINGW_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: Wine and Windows machines find no MinGW runtime DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
