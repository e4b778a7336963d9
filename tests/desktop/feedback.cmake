# Feedback reports: the record and its reader, submission, the feedback
# outbox's delivery (in memory, over loopback HTTPS) and fault injection.
if(TARGET calmhand::desktop_core)
  set(_fb ${CMAKE_CURRENT_SOURCE_DIR}/feedback)
  calmhand_add_test(NAME desktop_feedback_records
    SOURCES ${_fb}/feedback_record_test.cpp ${_fb}/feedback_submit_test.cpp
    LIBS calmhand::desktop_core calmhand::test_support
    LABELS unit)
  calmhand_add_test(NAME desktop_feedback_delivery
    SOURCES ${_fb}/feedback_delivery_test.cpp ${_fb}/feedback_fault_test.cpp
    LIBS calmhand::desktop_core calmhand::test_support
    LABELS unit)
  calmhand_add_test(NAME desktop_feedback_network
    SOURCES ${_fb}/feedback_network_test.cpp
    LIBS calmhand::desktop_core calmhand::test_https
    LABELS network)
endif()
