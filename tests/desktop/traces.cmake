# Cursor traces: the trace file, the store and its capture, the delivery
# records and queue, the upload and deletion pass, the commands and the
# start-up scan. Built from their own sources on top of the local state.
set(_tr_src ${PROJECT_SOURCE_DIR}/apps/desktop/src)
add_library(calmhand_traces_under_test STATIC
  ${_tr_src}/trace_file.cpp
  ${_tr_src}/trace_store.cpp
  ${_tr_src}/trace_outbox.cpp
  ${_tr_src}/trace_flush.cpp
  ${_tr_src}/trace_commands.cpp
  ${_tr_src}/trace_startup.cpp)
target_include_directories(calmhand_traces_under_test PUBLIC ${PROJECT_SOURCE_DIR}/apps/desktop/include)
target_link_libraries(calmhand_traces_under_test
  PUBLIC calmhand_local_state_under_test calmhand::support calmhand::support_net calmhand::host
  PRIVATE calmhand::warnings)

set(_tr ${CMAKE_CURRENT_SOURCE_DIR}/traces)
calmhand_add_test(NAME desktop_traces
  SOURCES ${_tr}/trace_file_test.cpp ${_tr}/trace_store_test.cpp ${_tr}/trace_outbox_test.cpp
          ${_tr}/trace_commands_test.cpp ${_tr}/trace_startup_test.cpp ${_tr}/trace_faults_test.cpp
  LIBS calmhand_traces_under_test calmhand::test_support
  LABELS unit)
calmhand_add_test(NAME desktop_traces_delivery
  SOURCES ${_tr}/trace_flush_test.cpp
  LIBS calmhand_traces_under_test calmhand::test_https
  LABELS network)
calmhand_add_test(NAME desktop_traces_no_allocation
  SOURCES ${_tr}/trace_allocation_test.cpp
  LIBS calmhand_traces_under_test calmhand::test_support calmhand::allocation_counter
  LABELS unit)
