# The pump: its channel and observer, the page's snapshot, and the status
# pump's duties on a fake clock.
if(TARGET calmhand::desktop_core)
  set(_pump ${CMAKE_CURRENT_SOURCE_DIR}/pump)
  calmhand_add_test(NAME desktop_pump_unit
    SOURCES ${_pump}/pump_channel_test.cpp ${_pump}/ui_snapshot_test.cpp
    LIBS calmhand::desktop_core
    LABELS unit stress)
  calmhand_add_test(NAME desktop_status_pump_test
    SOURCES ${_pump}/status_pump_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/sessions/session_test_support.cpp
    LIBS calmhand::desktop_core calmhand::test_support
    LABELS unit)
  # The real host on the simulated desktop feeds the real pump.
  if(TARGET calmhand::host_sim)
    set(_tl ${PROJECT_SOURCE_DIR}/tests/host/thread_life)
    calmhand_add_test(NAME desktop_pump_sim_host
      SOURCES ${_pump}/pump_sim_host_test.cpp ${_tl}/host_fixture.cpp
      LIBS calmhand::desktop_core calmhand::host_sim calmhand::host calmhand::test_support
      LABELS sim)
    target_include_directories(desktop_pump_sim_host PRIVATE ${_tl})
  endif()
endif()
