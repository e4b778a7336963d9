# Cursor traces: the trace file, the store and its capture, the delivery
# records and queue, the upload and deletion pass, the commands and the
# start-up scan, from the desktop core (compiled once, not again here).
add_library(calmhand_traces_under_test INTERFACE)
target_link_libraries(calmhand_traces_under_test INTERFACE calmhand::desktop_core)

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
# The real host on the simulated desktop feeds a capture.
if(TARGET calmhand_host_fixture)
  calmhand_add_test(NAME desktop_traces_sim_host
    SOURCES ${_tr}/trace_sim_host_test.cpp
    LIBS calmhand_traces_under_test calmhand_host_fixture
    LABELS sim)
endif()
calmhand_add_test(NAME desktop_traces_stress
  SOURCES ${_tr}/trace_concurrency_test.cpp
  LIBS calmhand_traces_under_test calmhand::test_support
  LABELS stress)
