# Cross-compiling for Windows x86-64 with mingw-w64 (posix threads) on Debian.
# Libraries come from the static prefix scripts/bootstrap-windows builds; test
# programs run under wine64 through cmake/wine-run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# The dependency prefix: the complete one scripts/bootstrap-windows built for
# cmake/win-deps.versions, found anew at every configure so that a prefix of
# other versions is never linked. Given explicitly (-DDEVLINK_WIN_PREFIX=...),
# that folder is used as it is: the bootstrap's own builds and try_compile
# projects, which read this file again, are handed it that way.
if(NOT DEVLINK_WIN_PREFIX)
  include("${CMAKE_CURRENT_LIST_DIR}/win-deps.cmake")
  devlink_win_deps_folder("${DEVLINK_WIN_DEPS_VERSIONS}" devlink_win_deps)
  devlink_win_deps_ready("${DEVLINK_WIN_DEPS_VERSIONS}" "${devlink_win_deps}" devlink_win_ready)
  if(NOT devlink_win_ready)
    message(FATAL_ERROR "The Windows dependencies of cmake/win-deps.versions are not built "
                        "(no complete prefix in ${devlink_win_deps}): run scripts/bootstrap-windows")
  endif()
  set(DEVLINK_WIN_PREFIX "${devlink_win_deps}/prefix")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DEVLINK_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${DEVLINK_WIN_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${DEVLINK_WIN_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Everything (libstdc++, libgcc, winpthread) inside each .exe: wine needs no DLL path.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Asio-heavy objects outgrow the COFF section limit of 2^15 at -O0.
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")

# Test programs (gtest_discover_tests, CTest) run under wine64 with a wine
# prefix of the build tree's own.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run;${CMAKE_BINARY_DIR}/wine")
