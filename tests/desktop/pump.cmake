# The pump: its channel and observer, and the page's snapshot.
set(_pump ${CMAKE_CURRENT_SOURCE_DIR}/pump)
add_library(calmhand_pump_under_test STATIC
  ${PROJECT_SOURCE_DIR}/apps/desktop/src/pump_channel.cpp
  ${PROJECT_SOURCE_DIR}/apps/desktop/src/ui_snapshot.cpp)
target_include_directories(calmhand_pump_under_test PUBLIC ${PROJECT_SOURCE_DIR}/apps/desktop/include)
target_link_libraries(calmhand_pump_under_test
  PUBLIC calmhand::support calmhand::engine calmhand::host
  PRIVATE calmhand::warnings)
calmhand_add_test(NAME desktop_pump_unit
  SOURCES ${_pump}/pump_channel_test.cpp ${_pump}/ui_snapshot_test.cpp
  LIBS calmhand_pump_under_test
  LABELS unit stress)
