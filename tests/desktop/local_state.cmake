# Local state and health telemetry: the outbox, its delivery, the crash
# marker, the health event model, the app data folder and diagnostic lines.
# The suites build these sources on their own so that they do not wait on
# the rest of the desktop core; they need the host library for the data
# folder, the settings record, the status snapshot and the diagnostic file.
set(_ls_src ${PROJECT_SOURCE_DIR}/apps/desktop/src)
set(CALMHAND_LOCAL_STATE_SOURCES
  ${_ls_src}/app_data.cpp
  ${_ls_src}/app_diag.cpp
  ${_ls_src}/crash_marker.cpp
  ${_ls_src}/delivery.cpp
  ${_ls_src}/health_context.cpp
  ${_ls_src}/health_context_time.cpp
  ${_ls_src}/health_event.cpp
  ${_ls_src}/health_metrics.cpp
  ${_ls_src}/outbox.cpp
  ${_ls_src}/outbox_orders.cpp
  ${_ls_src}/outbox_startup.cpp
  ${_ls_src}/retention.cpp)
add_library(calmhand_local_state_under_test STATIC ${CALMHAND_LOCAL_STATE_SOURCES})
target_include_directories(calmhand_local_state_under_test PUBLIC ${PROJECT_SOURCE_DIR}/apps/desktop/include)
target_link_libraries(calmhand_local_state_under_test
  PUBLIC calmhand::support calmhand::support_net calmhand::host
  PRIVATE calmhand::warnings)

set(_ls ${CMAKE_CURRENT_SOURCE_DIR}/local_state)
calmhand_add_test(NAME desktop_local_state_records
  SOURCES ${_ls}/records_test.cpp ${_ls}/backoff_test.cpp ${_ls}/app_state_test.cpp
  LIBS calmhand_local_state_under_test calmhand::test_support
  LABELS unit)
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
