# Host thread life: start-up and teardown, the message loop and its requests,
# the control tick and watchdog, the status snapshot and the tray.
set(_tl ${CMAKE_CURRENT_SOURCE_DIR}/thread_life)

if(TARGET calmhand::host)
  calmhand_add_test(NAME host_thread_life_unit
    SOURCES ${_tl}/snapshot_figures_test.cpp ${_tl}/tray_presentation_test.cpp ${_tl}/watchdog_test.cpp ${_tl}/snapshot_builder_test.cpp
            ${_tl}/writer_test.cpp
    LIBS calmhand::host calmhand::test_support
    LABELS unit)
endif()

if(TARGET calmhand::host_sim)
  file(GLOB _tl_scenarios CONFIGURE_DEPENDS ${_tl}/scenario_*_test.cpp)
  if(_tl_scenarios)
    calmhand_add_test(NAME host_thread_life_scenarios
      SOURCES ${_tl_scenarios} ${_tl}/host_fixture.cpp
      LIBS calmhand::host_sim calmhand::host calmhand::test_support
      LABELS sim)
    target_include_directories(host_thread_life_scenarios PRIVATE ${_tl})
  endif()
endif()
