# Suites of the Windows interface, the simulated desktop, and the host's
# control surface, geometry, settings and diagnostic log.
set(_sim_tests ${CMAKE_CURRENT_SOURCE_DIR}/sim)

# The platform layer as the host and simulated desktop libraries build it:
# each source is compiled once per configuration, not again for these suites.
add_library(calmhand_platform_under_test INTERFACE)
target_link_libraries(calmhand_platform_under_test INTERFACE calmhand::host_sim calmhand::host)

calmhand_add_test(NAME calmhand-host-platform-unit
  SOURCES
    ${_sim_tests}/control_test.cpp
    ${_sim_tests}/geometry_test.cpp
    ${_sim_tests}/settings_test.cpp
    ${_sim_tests}/diag_test.cpp
    ${_sim_tests}/win_api_text_test.cpp
  LIBS calmhand_platform_under_test calmhand::test_support
  LABELS unit)

calmhand_without_suite_pch(${_sim_tests}/sim_shell_test.cpp)
calmhand_add_test(NAME calmhand-host-sim-desktop
  SOURCES
    ${_sim_tests}/sim_input_test.cpp
    ${_sim_tests}/sim_loop_test.cpp
    ${_sim_tests}/sim_shell_test.cpp
  LIBS calmhand_platform_under_test calmhand::test_support
  LABELS sim)

calmhand_add_test(NAME calmhand-host-platform-stress
  SOURCES
    ${_sim_tests}/platform_stress_test.cpp
  LIBS calmhand_platform_under_test calmhand::test_support
  LABELS stress)
