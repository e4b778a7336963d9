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
endif()
