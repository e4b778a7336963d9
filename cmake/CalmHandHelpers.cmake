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
#   and nothing in a suite's own code needs more.
function(calmhand_suite_options)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>
                                             $<$<CONFIG:RelWithDebInfo,Debug>:-g1>)
  endforeach()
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
