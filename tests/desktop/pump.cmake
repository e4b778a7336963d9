# The pump: its channel and observer, the page's snapshot, and the status
# pump's duties on a fake clock.
if(TARGET calmhand::desktop_core)
  set(_pump ${CMAKE_CURRENT_SOURCE_DIR}/pump)
  calmhand_add_test(NAME desktop_pump_unit
    SOURCES ${_pump}/pump_channel_test.cpp ${_pump}/ui_snapshot_test.cpp
    LIBS calmhand::desktop_core
    LABELS unit stress)
  calmhand_add_test(NAME desktop_status_pump_test
    SOURCES ${_pump}/status_pump_test.cpp
    LIBS calmhand_session_test_support calmhand::test_support
    LABELS unit)
  # The real host on the simulated desktop feeds the real pump.
  if(TARGET calmhand_host_fixture)
    calmhand_add_test(NAME desktop_pump_sim_host
      SOURCES ${_pump}/pump_sim_host_test.cpp
      LIBS calmhand::desktop_core calmhand_host_fixture
      LABELS sim)
  endif()
endif()
