# Shared build settings of every devlink target. Included by the workspace and by
# the standalone host project, so both compile the libraries the same way.
include_guard(GLOBAL)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

# Compiles go through ccache when it is installed, into one cache outside the
# clone (${XDG_CACHE_HOME:-~/.cache}/devlink/ccache unless CCACHE_DIR names
# another) shared by every preset and every clone: paths under the clone are
# hashed relative to the build folder and the build folder itself is left out,
# so a fresh clone of the same sources compiles from the cache. (Debug info of
# such an object names the folder it was first compiled in.)
option(DEVLINK_CCACHE "Compile through ccache when it is installed" ON)
find_program(DEVLINK_CCACHE_PROGRAM ccache)
if(DEVLINK_CCACHE AND DEVLINK_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  include("${CMAKE_CURRENT_LIST_DIR}/cache-folder.cmake")
  devlink_cache_folder(CCACHE_DIR ccache devlink_ccache_dir)
  get_filename_component(devlink_source_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  # 10 GB holds every preset's objects (native, sanitizers, fuzz, Windows) twice over.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND}" -E env "CCACHE_DIR=${devlink_ccache_dir}" CCACHE_MAXSIZE=10G
      "CCACHE_BASEDIR=${devlink_source_root}" CCACHE_NOHASHDIR=1 "${DEVLINK_CCACHE_PROGRAM}")
endif()

# Windows 10 APIs; windows.h without its rarely used parts and without the
# min/max macros that break std::min and std::max.
if(WIN32)
  add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
endif()

find_package(Threads REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS headers)
find_package(nlohmann_json 3.11 REQUIRED)

# Warnings are errors nowhere, but every target is built with the full set.
function(devlink_warnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 at -O2 flags Boost.Asio's coroutine frame allocator (its own
    # operator new paired with its own free) as mismatched: a false positive.
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
endfunction()

# Registers a GoogleTest program with CTest, one CTest entry per test case.
# TURN: its tests use the shared TURN server (devlink/testing/shared_turn.hpp);
# under the emulator CTest runs it for them (devlink_turn_fixture), elsewhere
# each test program starts its own.
function(devlink_add_gtest target)
  if(NOT DEVLINK_BUILD_TESTS)
    return()
  endif()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  cmake_parse_arguments(ARG "TURN" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  devlink_warnings(${target})
  # Test names keep GoogleTest's own: a table's case is named by its name
  # generator or its index, never by a printout of its value (a struct prints
  # as its bytes, pointers included, which differ from build to build).
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    # Under an emulator (wine) the test list is read when CTest starts, not at
    # build time: the build needs no emulator, and CTest has started its
    # server quietly by then (see cmake/wine-run).
    devlink_emulator_fixture()
    if(ARG_TURN)
      # devlink_turn brings the emulator's server too (one fixture name: a
      # list would not survive the test discovery's properties).
      devlink_turn_fixture()
      get_property(turn_file GLOBAL PROPERTY DEVLINK_TURN_FILE)
      set(fixture_properties FIXTURES_REQUIRED devlink_turn ENVIRONMENT "DEVLINK_TEST_TURN_FILE=${turn_file}")
    else()
      set(fixture_properties FIXTURES_REQUIRED devlink_emulator)
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
                         PROPERTIES TIMEOUT 120 ${fixture_properties})
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 120)
  endif()
endfunction()

# Two CTest entries around every test that runs under the emulator: one starts
# its server before them, one stops it after them. Defined once.
function(devlink_emulator_fixture)
  get_property(done GLOBAL PROPERTY DEVLINK_EMULATOR_FIXTURE)
  if(done)
    return()
  endif()
  set_property(GLOBAL PROPERTY DEVLINK_EMULATOR_FIXTURE TRUE)
  add_test(NAME devlink_emulator_start COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --start)
  add_test(NAME devlink_emulator_stop COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --stop)
  # Also part of devlink_turn (below), which tests under the emulator require
  # instead of devlink_emulator when they use the shared TURN server.
  set_tests_properties(devlink_emulator_start PROPERTIES FIXTURES_SETUP "devlink_emulator;devlink_turn")
  set_tests_properties(devlink_emulator_stop PROPERTIES FIXTURES_CLEANUP "devlink_emulator;devlink_turn")
endfunction()

# Two CTest entries around the tests that require the fixture devlink_turn:
# one starts a coturn for all of them (cmake/tests/turn-fixture), on the
# Linux side, where CTest runs; one stops it after them. The first writes the
# server's address and credentials to a file that DEVLINK_TEST_TURN_FILE names
# to the tests (devlink/testing/shared_turn.hpp reads it). For the tests
# under the emulator, which cannot start a Linux program. Defined once per
# build tree.
function(devlink_turn_fixture)
  get_property(done GLOBAL PROPERTY DEVLINK_TURN_FIXTURE)
  if(done)
    return()
  endif()
  set_property(GLOBAL PROPERTY DEVLINK_TURN_FIXTURE TRUE)
  set(dir "${CMAKE_BINARY_DIR}/turn-fixture")
  set_property(GLOBAL PROPERTY DEVLINK_TURN_FILE "${dir}/server")
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tests/turn-fixture")
  add_test(NAME devlink_turn_start COMMAND "${script}" start "${dir}")
  add_test(NAME devlink_turn_stop COMMAND "${script}" stop "${dir}")
  set_tests_properties(devlink_turn_start PROPERTIES FIXTURES_SETUP devlink_turn TIMEOUT 60)
  set_tests_properties(devlink_turn_stop PROPERTIES FIXTURES_CLEANUP devlink_turn TIMEOUT 30)
endfunction()

# A libFuzzer target plus a CTest entry that runs it for a bounded time.
function(devlink_add_fuzzer target)
  if(NOT DEVLINK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SEEDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  devlink_warnings(${target})
  # New inputs go to a corpus in the build tree; the committed seeds are read only.
  set(corpus "${CMAKE_CURRENT_BINARY_DIR}/${target}-corpus")
  add_test(NAME ${target}
           COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                   UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
                   $<TARGET_FILE:${target}> -max_total_time=${DEVLINK_FUZZ_SECONDS}
                   -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 ${corpus} ${ARG_SEEDS})
  set_tests_properties(${target} PROPERTIES LABELS fuzz
                       TIMEOUT 600
                       FIXTURES_REQUIRED ${target}-corpus)
  add_test(NAME ${target}-corpus COMMAND ${CMAKE_COMMAND} -E make_directory ${corpus})
  set_tests_properties(${target}-corpus PROPERTIES FIXTURES_SETUP ${target}-corpus LABELS fuzz)
endfunction()
