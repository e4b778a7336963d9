# The shell's suites for Windows (run under Wine by tests/wine): the
# portable suites from their Linux sources, and the Windows single
# instance. Included from tests/win32/CMakeLists.txt.
set(_shell_tests ${CMAKE_SOURCE_DIR}/tests/shell)
if(TARGET calmhand_win_test_support)
  set(_shell_win_support calmhand_win_test_support)
else()
  # The shared temporary-folder fixture, with mkdtemp supplied.
  add_library(calmhand_shell_win_temp_dir STATIC ${CMAKE_SOURCE_DIR}/tests/common/temp_dir.cpp)
  target_include_directories(calmhand_shell_win_temp_dir PUBLIC ${CMAKE_SOURCE_DIR}/tests/common/include)
  target_compile_options(calmhand_shell_win_temp_dir PRIVATE -include ${CMAKE_CURRENT_SOURCE_DIR}/shell_mkdtemp_shim.hpp)
  target_link_libraries(calmhand_shell_win_temp_dir PUBLIC calmhand::support PRIVATE calmhand::warnings)
  set(_shell_win_support calmhand_shell_win_temp_dir)
endif()

function(calmhand_add_shell_win_test name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/apps/desktop/shell/src)
  target_link_libraries(${name} PRIVATE calmhand::shell calmhand::shell_fixture_assets ${_shell_win_support}
    gtest gtest_main calmhand::warnings)
  calmhand_suite_options(${name})
  calmhand_suite_pch(${name} LIBS gmock gtest)
  calmhand_batch_sources(${name})
endfunction()

calmhand_add_shell_win_test(shell_permissions_win_test ${_shell_tests}/permissions_test.cpp)
calmhand_add_shell_win_test(shell_app_win_test ${_shell_tests}/app_test.cpp ${_shell_tests}/windowless_test.cpp)
calmhand_add_shell_win_test(shell_instance_win_test ${_shell_tests}/instance_win_test.cpp ${_shell_tests}/instance_cases.cpp)
calmhand_add_shell_win_test(shell_assets_win_test ${_shell_tests}/stored_stream_test.cpp ${_shell_tests}/assets_win_test.cpp)
get_target_property(_shell_win_manifest calmhand_shell_fixture_assets CALMHAND_ASSET_MANIFEST)
target_compile_definitions(shell_assets_win_test PRIVATE CALMHAND_FIXTURE_MANIFEST="Z:${_shell_win_manifest}")
