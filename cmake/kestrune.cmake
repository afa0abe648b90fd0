# Shared build settings: warnings and sanitizer flags live on one interface target that every
# library, program and test of the project links.
add_library(kestrune_options INTERFACE)
# -pthread everywhere: some packages' flags bring it, and one setting for all keeps the test
# programs' precompiled header usable.
target_compile_options(kestrune_options INTERFACE -Wall -Wextra -Wno-unused-parameter -pthread)
target_link_options(kestrune_options INTERFACE -pthread)
# The code of test programs (property KESTRUNE_TEST_CODE, set by kestrune_test_settings and the
# fuzz replays) is compiled with little optimisation: the libraries it tests keep their own
# level, and the test files themselves, heavy with GoogleTest templates, are most of what CI
# compiles. Sanitizer builds compile everything at -O0 (the tests run in well under a minute
# there, and compiling is most of CI's time), with line tables (-g1) for the libraries and
# programs and no debug information for test code (a report still names the test's functions).
# Release: -O0 for test code (after the build type's -O3, so it wins).
set(kestrune_test_code "$<BOOL:$<TARGET_PROPERTY:KESTRUNE_TEST_CODE>>")
set(kestrune_sanitize_opt "$<IF:${kestrune_test_code},-O0,-O0;-g1>")
if(KESTRUNE_SANITIZE STREQUAL "")
  target_compile_options(kestrune_options INTERFACE "$<${kestrune_test_code}:-O0>")
endif()
if(KESTRUNE_SANITIZE STREQUAL "address")
  target_compile_options(kestrune_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
    "${kestrune_sanitize_opt}")
  target_link_options(kestrune_options INTERFACE -fsanitize=address,undefined)
elseif(KESTRUNE_SANITIZE STREQUAL "thread")
  target_compile_options(kestrune_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer
    "${kestrune_sanitize_opt}")
  target_link_options(kestrune_options INTERFACE -fsanitize=thread)
elseif(NOT KESTRUNE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KESTRUNE_SANITIZE must be empty, address or thread, not ${KESTRUNE_SANITIZE}")
endif()
# A fuzzing build instruments every library for libFuzzer's coverage feedback.
if(KESTRUNE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KESTRUNE_FUZZ needs clang (libFuzzer)")
  endif()
  target_compile_options(kestrune_options INTERFACE -fsanitize=fuzzer-no-link)
endif()

# Adds every folder below `root` that holds a CMakeLists.txt, in sorted order.
function(kestrune_add_package_dirs root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${root}/*/CMakeLists.txt")
  list(SORT lists)
  foreach(list_file IN LISTS lists)
    get_filename_component(dir "${list_file}" DIRECTORY)
    add_subdirectory("${dir}")
  endforeach()
endfunction()

# kestrune_library(NAME SOURCES ... [DEPS ...]): a static library for one package; the include
# root is src/, so headers are included by their package path ("mirel/mat/dense.h").
function(kestrune_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src" "${CMAKE_BINARY_DIR}/src")
  target_link_libraries(${name} PUBLIC kestrune_options ${ARG_DEPS})
endfunction()

# Compile settings shared by every test program and the precompiled header they reuse.
function(kestrune_test_settings name)
  set_target_properties(${name} PROPERTIES KESTRUNE_TEST_CODE ON)
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/tests" "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(${name} PRIVATE kestrune_options GTest::gtest GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    KESTRUNE_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KESTRUNE_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# The precompiled header of the test programs: GoogleTest, GoogleMock and the standard headers
# most tests use.
function(kestrune_add_test_pch)
  add_library(kestrune_test_pch OBJECT "${CMAKE_SOURCE_DIR}/cmake/test_pch.cc")
  kestrune_test_settings(kestrune_test_pch)
  target_precompile_headers(kestrune_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <algorithm> <cmath> <cstdint> <functional> <map> <memory>
    <string> <string_view> <thread> <utility> <vector>)
endfunction()

# kestrune_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [SHARDS n]): one GoogleTest program,
# registered with CTest as one test named NAME that runs every test case of the program in one
# process, or with SHARDS n as the tests NAME/0 ... NAME/<n-1>, each running its share of the cases
# (GoogleTest's GTEST_TOTAL_SHARDS / GTEST_SHARD_INDEX) so that a long program spreads over cores.
# One process per program rather than per test case: CI starts each program a handful of times
# instead of once per case (each start under a sanitizer costs, and many programs build their
# fixtures on start), and the build does not run every program to list its cases. A failure shows
# the program's whole output (`ctest --output-on-failure`); one case alone:
# `build/<dir>/tests/.../NAME --gtest_filter='Suite.Case'`. Label "threaded" also runs the tests
# under ThreadSanitizer.
function(kestrune_test name)
  cmake_parse_arguments(ARG "" "SHARDS" "SOURCES;DEPS;LABELS" ${ARGN})
  # The ThreadSanitizer build holds only the threaded tests.
  if(KESTRUNE_SANITIZE STREQUAL "thread" AND NOT "threaded" IN_LIST ARG_LABELS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  kestrune_test_settings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM kestrune_test_pch)
  # The sources of a program compiled as one translation unit: the headers and the templates they
  # share (GoogleTest's, the packages') are compiled once per program, not once per file. The test
  # files' own helpers therefore need names unique within their program.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  # The target "tests" builds every test program of the build, with the programs they start and
  # the corpus replays of fuzz/ (what scripts/test builds; benchmarks are left to
  # scripts/bench-build).
  if(NOT TARGET tests)
    add_custom_target(tests)
  endif()
  add_dependencies(tests ${name})
  if(NOT ARG_SHARDS OR ARG_SHARDS LESS_EQUAL 1)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  else()
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}/${i} COMMAND ${name})
      set_tests_properties(${name}/${i} PROPERTIES LABELS "${ARG_LABELS}"
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${i}")
    endforeach()
  endif()
endfunction()

# kestrune_bench(NAME SOURCES ... [DEPS ...]): one Google Benchmark program (built, not run by CI).
# The target "benchmarks" builds them all (scripts/bench-build).
function(kestrune_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kestrune_options ${ARG_DEPS} benchmark::benchmark)
  if(NOT TARGET benchmarks)
    add_custom_target(benchmarks)
  endif()
  add_dependencies(benchmarks ${name})
endfunction()
