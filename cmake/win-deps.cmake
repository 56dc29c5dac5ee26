# Where the static Windows dependency prefix for this tree lives, and whether it
# is complete. scripts/bootstrap-windows builds it there; the mingw toolchain file
# links against it.
#
# The prefix sits in a cache folder outside the clone, so every clone with the
# same cmake/win-deps.versions shares one build:
#   ${DEVLINK_WIN_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/devlink/win-deps}/<key>/prefix
# where <key> is the start of the versions file's SHA-256. A prefix counts as
# complete only when its stamp, written as the last step of its build, holds
# exactly that versions file: a half-built prefix or one from other versions is
# never used.
#
# Run as a script (cmake -P cmake/win-deps.cmake) it prints two lines: the work
# folder, then "ready" or "missing".
include_guard(GLOBAL)
include("${CMAKE_CURRENT_LIST_DIR}/cache-folder.cmake")

set(DEVLINK_WIN_DEPS_VERSIONS "${CMAKE_CURRENT_LIST_DIR}/win-deps.versions")

# The work folder for the versions file VERSIONS (the prefix is its "prefix").
function(devlink_win_deps_folder versions out)
  devlink_cache_folder(DEVLINK_WIN_DEPS win-deps cache)
  file(SHA256 "${versions}" hash)
  string(SUBSTRING "${hash}" 0 16 key)
  set(${out} "${cache}/${key}" PARENT_SCOPE)
endfunction()

# TRUE when FOLDER holds a complete prefix built from VERSIONS.
function(devlink_win_deps_ready versions folder out)
  set(stamp "${folder}/prefix/devlink-deps.stamp")
  set(ready FALSE)
  if(EXISTS "${stamp}")
    file(READ "${stamp}" built_from)
    file(READ "${versions}" wanted)
    if(built_from STREQUAL wanted)
      set(ready TRUE)
    endif()
  endif()
  set(${out} ${ready} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  devlink_win_deps_folder("${DEVLINK_WIN_DEPS_VERSIONS}" folder)
  devlink_win_deps_ready("${DEVLINK_WIN_DEPS_VERSIONS}" "${folder}" ready)
  if(ready)
    set(state ready)
  else()
    set(state missing)
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${folder}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${state}")
endif()
