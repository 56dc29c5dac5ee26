# Which Windows dependency prefix the mingw toolchain file links against, for
# each state a cache folder can be in: only a complete prefix built from this
# tree's cmake/win-deps.versions is used; none, a half-built one and one built
# from other versions are refused with the command that builds the right one.
#
#   cmake -DWORK=<scratch folder> -P win_deps_cache_test.cmake
cmake_minimum_required(VERSION 3.25)
get_filename_component(cmake_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
include("${cmake_dir}/win-deps.cmake")

file(REMOVE_RECURSE "${WORK}")
set(cache "${WORK}/cache")
set(ENV{DEVLINK_WIN_DEPS} "${cache}")

# The toolchain file read as a configure reads it; prints the prefix it chose.
file(WRITE "${WORK}/probe.cmake"
     "include(\"${cmake_dir}/mingw-w64-x86_64.cmake\")\n"
     "message(\"prefix=\${DEVLINK_WIN_PREFIX}\")\n")
function(probe out)
  execute_process(COMMAND "${CMAKE_COMMAND}" -P "${WORK}/probe.cmake"
                  RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE text)
  set(${out} "${status}: ${text}" PARENT_SCOPE)
endfunction()

function(expect_refused case)
  probe(got)
  if(got MATCHES "^0:" OR NOT got MATCHES "run[ \n]+scripts/bootstrap-windows")
    message(FATAL_ERROR "${case}: the toolchain should refuse the cache, got\n${got}")
  endif()
endfunction()

# Where this tree's prefix belongs, and a versions file as an older tree had it.
devlink_win_deps_folder("${DEVLINK_WIN_DEPS_VERSIONS}" current)
file(READ "${DEVLINK_WIN_DEPS_VERSIONS}" wanted)
string(REGEX REPLACE "\nfixups ([^\n]*)" "\nfixups \\1-older" older "${wanted}")
file(WRITE "${WORK}/older.versions" "${older}")
devlink_win_deps_folder("${WORK}/older.versions" older_folder)
if(older_folder STREQUAL current)
  message(FATAL_ERROR "other versions must get another folder: ${current}")
endif()

expect_refused("an empty cache")

file(WRITE "${older_folder}/prefix/devlink-deps.stamp" "${older}")
expect_refused("only a complete prefix of older versions")

file(MAKE_DIRECTORY "${current}/prefix/lib" "${current}/marks")
file(TOUCH "${current}/marks/gmp")
expect_refused("this tree's prefix interrupted before its stamp")

file(WRITE "${current}/prefix/devlink-deps.stamp" "${older}")
expect_refused("this tree's folder stamped with other versions")

file(WRITE "${current}/prefix/devlink-deps.stamp" "${wanted}")
probe(got)
if(NOT got MATCHES "^0: prefix=${current}/prefix\n")
  message(FATAL_ERROR "a complete prefix of this tree's versions should be used, got\n${got}")
endif()
file(REMOVE_RECURSE "${WORK}")
