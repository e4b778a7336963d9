# Adds each listed folder that exists and has a CMakeLists.txt, so that a
# subsystem can be added by creating its folder.
function(calmhand_add_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Every suite that a configuration registers, so that a configuration that
# only runs its suites (tsan) builds them and what they link, nothing else.
if(NOT TARGET calmhand_suites)
  add_custom_target(calmhand_suites)
endif()

# calmhand_suite_options(target...)
# How a suite's own sources are compiled; the libraries under test keep
# their configuration's flags, so what runs is what ships. The suites'
# sources are mostly GoogleTest and nlohmann-json code, whose generation
# is where their compile time goes:
# - line tables only (-g1): backtraces and sanitizer reports keep their file
#   and line, and the objects compile about a fifth faster and link smaller
#   than with full debug info;
# - -O1 in place of -O2/-O3: these objects compile in about half the time,
#   and nothing in a suite's own code needs more;
# - -O0 in Debug (the asan configuration, -O1 for the libraries): under the
#   sanitizers the optimiser is what costs, half of a suite object's build,
#   and the sanitizers check unoptimised code as fully. The warnings that
#   need the optimiser's analysis still see the suites in the other
#   configurations.
function(calmhand_suite_options)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>
                                             $<$<CONFIG:Debug>:-O0>
                                             $<$<CONFIG:RelWithDebInfo,Debug>:-g1>)
  endforeach()
endfunction()

# The headers nearly every suite's source parses: GoogleTest and GoogleMock,
# nlohmann-json and tl::expected (through the support library's result and
# JSON headers) and the standard library around them. Parsed afresh they
# cost each suite object about 2 s of CPU before its own first line, in
# every configuration; precompiled once per configuration, every suite's
# objects load them instead.
set(CALMHAND_SUITE_PCH_HEADERS
  <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <tl/expected.hpp>
  <algorithm> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstdio> <cstdlib> <cstring>
  <filesystem> <fstream> <functional> <future> <limits> <map> <memory> <mutex> <optional> <set>
  <sstream> <string> <string_view> <system_error> <thread> <utility> <variant> <vector>)

# calmhand_suite_pch(<target> [DONOR <name>] [FIRST <header>...] [LIBS <lib>...])
# Compiles <target>'s sources with the suites' precompiled header, built
# once by the donor target (calmhand_suite_pch unless DONOR says another) and
# reused by every suite of the configuration. The donor is created on first
# use with the suites' own flags (calmhand_suite_options, the warnings, LIBS
# for the GoogleTest include folders): GCC takes a precompiled header only
# when the flags that shape it match, and CMake's -Winvalid-pch with -Werror
# turns a mismatch into an error instead of a silent full parse. FIRST puts
# headers ahead of the common ones (a forced include that must come first).
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without it, to check that
# every suite includes what it uses.
function(calmhand_suite_pch target)
  cmake_parse_arguments(P "" "DONOR" "FIRST;LIBS" ${ARGN})
  if(NOT P_DONOR)
    set(P_DONOR calmhand_suite_pch)
  endif()
  if(NOT P_LIBS)
    set(P_LIBS GTest::gtest GTest::gmock)
  endif()
  if(NOT TARGET ${P_DONOR})
    set(_source "${CMAKE_BINARY_DIR}/suite-pch/${P_DONOR}.cpp")
    file(CONFIGURE OUTPUT "${_source}" CONTENT "// Builds the suites' precompiled header.\n")
    add_library(${P_DONOR} OBJECT "${_source}")
    target_link_libraries(${P_DONOR} PRIVATE ${P_LIBS} calmhand::portable_headers calmhand::warnings)
    calmhand_suite_options(${P_DONOR})
    target_precompile_headers(${P_DONOR} PRIVATE ${P_FIRST} ${CALMHAND_SUITE_PCH_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${P_DONOR})
endfunction()

# calmhand_without_suite_pch(source...)
# Sources that compile without the precompiled header. With it, GCC 12
# reports its known -Warray-bounds false positive inside libstdc++'s string
# code (a string of a count of one letter, then moved) as if the code were
# the suite's own, an error here; parsed in full, the same code stays a
# system header's and quiet. Out of the suite's batch too, which takes the
# header. Call it in the folder that adds the suite.
function(calmhand_without_suite_pch)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# calmhand_add_test(NAME name SOURCES ... LIBS ... LABELS ...)
# One GoogleTest executable registered with CTest under the given labels
# (unit, sim, network, stress, wine, ...).
# With CALMHAND_TEST_LABEL_FILTER set to a list of labels (the tsan preset
# sets "stress;tsan"), only suites carrying one of them are built and
# registered; the others stay defined (their folders may still adjust them)
# but out of the build. The label tsan marks the threaded suites that the
# tsan configuration runs beside the stress suites.
function(calmhand_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  set(_filtered_out OFF)
  if(CALMHAND_TEST_LABEL_FILTER)
    set(_filtered_out ON)
    foreach(_wanted IN LISTS CALMHAND_TEST_LABEL_FILTER)
      if(_wanted IN_LIST T_LABELS)
        set(_filtered_out OFF)
      endif()
    endforeach()
  endif()
  if(_filtered_out)
    add_executable(${T_NAME} EXCLUDE_FROM_ALL ${T_SOURCES})
  else()
    add_executable(${T_NAME} ${T_SOURCES})
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main calmhand::warnings)
  calmhand_suite_options(${T_NAME})
  calmhand_suite_pch(${T_NAME})
  # A suite's sources instantiate the same GoogleTest, GoogleMock and
  # nlohmann-json templates over the same types; one by one, each object
  # generates that code again, and under the sanitizers that generation is
  # most of a suite's build (asan: about a fifth of its CPU saved). A source
  # whose file-local names clash with another's in the suite (two
  # anonymous-namespace kPi) stays on its own:
  # calmhand_unbatched_suite_sources. The clash is an error at compile
  # time, never a silent change.
  calmhand_batch_sources(${T_NAME})
  if(_filtered_out)
    return()
  endif()
  add_dependencies(calmhand_suites ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()

# calmhand_batch_sources(target...)
# Compiles a library's sources in batches of eight, one translation unit per
# batch. The libraries' sources all instantiate the same templates
# (nlohmann-json, tl::expected, std::format, iostreams); compiled one by one,
# each object generates that code again, which costs far more CPU than the
# sources' own code (the desktop core: about 300 s of CPU one by one, about
# 110 s in batches). Batches of eight keep a change's rebuild small and two
# cores busy. CALMHAND_UNITY_BUILD=OFF compiles source by source again, to
# check that every source includes what it uses.
option(CALMHAND_UNITY_BUILD "Compile the large libraries in batches of sources" ON)
function(calmhand_batch_sources)
  if(NOT CALMHAND_UNITY_BUILD)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endforeach()
endfunction()

# calmhand_unbatched_suite_sources(source...): sources compiled on their
# own in a batched suite. Call it in the folder that adds the suite.
function(calmhand_unbatched_suite_sources)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
