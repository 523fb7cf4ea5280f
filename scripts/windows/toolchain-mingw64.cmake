# Cross-building for 64-bit Windows with Debian's mingw-w64 (POSIX threads), against the
# libraries that scripts/windows/setup.sh cross-built into its cache folder. The tests run
# through Wine with a private prefix in that folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOLMARIN_WIN_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TOLMARIN_WIN_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOLMARIN_WIN_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TOLMARIN_WIN_TRIPLE}-windres)

# The cache folder, found the way setup.sh finds it (environment, so that CMake's own test
# projects see the same folder).
if(DEFINED ENV{TOLMARIN_WIN_CACHE})
  set(TOLMARIN_WIN_CACHE "$ENV{TOLMARIN_WIN_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(TOLMARIN_WIN_CACHE "$ENV{XDG_CACHE_HOME}/tolmarin-win")
else()
  set(TOLMARIN_WIN_CACHE "$ENV{HOME}/.cache/tolmarin-win")
endif()
set(TOLMARIN_WIN_PREFIX ${TOLMARIN_WIN_CACHE}/prefix)

set(CMAKE_FIND_ROOT_PATH ${TOLMARIN_WIN_PREFIX} ${TOLMARIN_WIN_PREFIX}/qt6 /usr/${TOLMARIN_WIN_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for Windows only.
set(ENV{PKG_CONFIG_LIBDIR} "${TOLMARIN_WIN_PREFIX}/lib/pkgconfig:/usr/${TOLMARIN_WIN_TRIPLE}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(ENV{PKG_CONFIG_PATH} "")

# Qt's tools (moc, rcc, uic) are Debian's own, of the same Qt version.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)

# Test programs run through Wine, in a prefix of their own ($TOLMARIN_WINEPREFIX gives another,
# so that two builds can run their suites side by side).
if(DEFINED ENV{TOLMARIN_WINEPREFIX})
  set(TOLMARIN_WINEPREFIX $ENV{TOLMARIN_WINEPREFIX})
else()
  set(TOLMARIN_WINEPREFIX ${TOLMARIN_WIN_CACHE}/wineprefix)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${TOLMARIN_WINEPREFIX} WINEDEBUG=-all wine)
