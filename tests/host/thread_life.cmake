# Host thread life: start-up and teardown, the message loop and its requests,
# the control tick and watchdog, the status snapshot and the tray.
set(_tl ${CMAKE_CURRENT_SOURCE_DIR}/thread_life)

if(TARGET calmhand::host)
  calmhand_add_test(NAME host_thread_life_unit
    SOURCES ${_tl}/snapshot_figures_test.cpp ${_tl}/tray_presentation_test.cpp ${_tl}/watchdog_test.cpp ${_tl}/snapshot_builder_test.cpp
            ${_tl}/writer_test.cpp
    LIBS calmhand::host calmhand::test_support
    LABELS unit tsan)
endif()

if(TARGET calmhand::host_sim)
  # The host on the simulated desktop that the scenarios drive; the
  # desktop's suites that feed a real pump or capture from it link it too,
  # so it is compiled once.
  add_library(calmhand_host_fixture STATIC ${_tl}/host_fixture.cpp)
  target_include_directories(calmhand_host_fixture PUBLIC ${_tl})
  target_link_libraries(calmhand_host_fixture PUBLIC calmhand::host_sim calmhand::host calmhand::test_support
    GTest::gtest PRIVATE calmhand::warnings)
  calmhand_suite_options(calmhand_host_fixture)
  calmhand_suite_pch(calmhand_host_fixture)
  file(GLOB _tl_scenarios CONFIGURE_DEPENDS ${_tl}/scenario_*_test.cpp)
  if(_tl_scenarios)
    calmhand_add_test(NAME host_thread_life_scenarios
      SOURCES ${_tl_scenarios}
      LIBS calmhand_host_fixture
      LABELS sim)
  endif()
endif()
