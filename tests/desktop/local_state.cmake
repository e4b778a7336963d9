# Local state and health telemetry: the outbox, its delivery, the crash
# marker, the health event model, the app data folder and diagnostic lines.
# The suites link the desktop core (which links the host library for the
# data folder, the settings record, the status snapshot and the diagnostic
# file) rather than compiling these sources a second time: every object is
# built once per configuration.
add_library(calmhand_local_state_under_test INTERFACE)
target_link_libraries(calmhand_local_state_under_test INTERFACE calmhand::desktop_core)

set(_ls ${CMAKE_CURRENT_SOURCE_DIR}/local_state)
calmhand_add_test(NAME desktop_local_state_records
  SOURCES ${_ls}/records_test.cpp ${_ls}/backoff_test.cpp ${_ls}/app_state_test.cpp
  LIBS calmhand_local_state_under_test calmhand::test_support
  LABELS unit)
# Its file-local kNow clashes with the outbox suite's own.
calmhand_unbatched_suite_sources(${_ls}/crash_marker_test.cpp)
calmhand_add_test(NAME desktop_local_state_outbox
  SOURCES ${_ls}/outbox_test.cpp ${_ls}/crash_marker_test.cpp ${_ls}/fault_injection_test.cpp
  LIBS calmhand_local_state_under_test calmhand::test_support
  LABELS unit)
calmhand_add_test(NAME desktop_local_state_delivery
  SOURCES ${_ls}/delivery_test.cpp ${_ls}/kill_test.cpp
  LIBS calmhand_local_state_under_test calmhand::test_https
  LABELS network)
calmhand_add_test(NAME desktop_local_state_stress
  SOURCES ${_ls}/concurrency_test.cpp
  LIBS calmhand_local_state_under_test calmhand::test_https
  LABELS stress)
