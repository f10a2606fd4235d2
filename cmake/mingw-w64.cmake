# Cross-building the Windows programs with mingw-w64 (posix threads) on Linux.
# The libraries come from a sysroot made by scripts/windows-sysroot: TOVREL_WIN_SYSROOT,
# from the cache or the environment.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

if(NOT TOVREL_WIN_SYSROOT AND DEFINED ENV{TOVREL_WIN_SYSROOT})
  set(TOVREL_WIN_SYSROOT "$ENV{TOVREL_WIN_SYSROOT}")
endif()
set(TOVREL_WIN_SYSROOT "${TOVREL_WIN_SYSROOT}" CACHE PATH "The Windows libraries (scripts/windows-sysroot)")
# try_compile projects see the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOVREL_WIN_SYSROOT)

set(CMAKE_FIND_ROOT_PATH ${TOVREL_WIN_SYSROOT} /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the sysroot's .pc files (libsodium, libvpx), never the Linux ones.
set(ENV{PKG_CONFIG_LIBDIR} "${TOVREL_WIN_SYSROOT}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Static programs: no mingw runtime DLLs to ship. Large translation units need big objects.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_C_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")

# Test programs run under Wine (tests/windows/wine-run keeps one wineserver for them).
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR wine)
endif()
