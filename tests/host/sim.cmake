# Suites of the Windows interface, the simulated desktop, and the host's
# control surface, geometry, settings and diagnostic log.
set(_sim_tests ${CMAKE_CURRENT_SOURCE_DIR}/sim)
set(_host_src ${PROJECT_SOURCE_DIR}/libs/platform-windows/src)
set(_sim_src ${PROJECT_SOURCE_DIR}/libs/platform-windows/sim)

# The platform layer on its own, so these suites link only what they test.
add_library(calmhand_platform_under_test STATIC
  ${_host_src}/win_api.cpp
  ${_host_src}/thread_life/control.cpp
  ${_host_src}/input_road/geometry.cpp
  ${_host_src}/records/diag.cpp
  ${_host_src}/writer/host_writer.cpp
  ${_host_src}/records/settings.cpp
  ${_host_src}/records/data_dir.cpp
  ${_sim_src}/sim_desktop.cpp
  ${_sim_src}/sim_input.cpp
  ${_sim_src}/sim_shell.cpp
  ${_sim_src}/sim_diag_reader.cpp)
target_include_directories(calmhand_platform_under_test
  PUBLIC ${PROJECT_SOURCE_DIR}/libs/platform-windows/include ${_sim_src}/include)
target_link_libraries(calmhand_platform_under_test
  PUBLIC calmhand::result calmhand::engine calmhand::support Threads::Threads
  PRIVATE calmhand::warnings)

calmhand_add_test(NAME calmhand-host-platform-unit
  SOURCES
    ${_sim_tests}/control_test.cpp
    ${_sim_tests}/geometry_test.cpp
    ${_sim_tests}/settings_test.cpp
    ${_sim_tests}/diag_test.cpp
    ${_sim_tests}/win_api_text_test.cpp
  LIBS calmhand_platform_under_test calmhand::test_support
  LABELS unit)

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
