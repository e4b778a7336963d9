# Sessions, consent, the session index and the exit finalisation.
if(TARGET calmhand::desktop_core)
  calmhand_add_test(NAME desktop_session_records_test
    SOURCES sessions/session_records_test.cpp
    LIBS calmhand::desktop_core calmhand::test_support
    LABELS unit)
  calmhand_add_test(NAME desktop_session_recorder_test
    SOURCES sessions/session_recorder_test.cpp sessions/session_test_support.cpp
    LIBS calmhand::desktop_core calmhand::test_support
    LABELS unit)
  calmhand_add_test(NAME desktop_session_upload_test
    SOURCES sessions/session_upload_test.cpp sessions/session_test_support.cpp
    LIBS calmhand::desktop_core calmhand::test_support
    LABELS unit)
  calmhand_add_test(NAME desktop_session_upload_network_test
    SOURCES sessions/session_upload_network_test.cpp sessions/session_test_support.cpp
    LIBS calmhand::desktop_core calmhand::test_https
    LABELS network)
  calmhand_add_test(NAME desktop_exit_finalisation_test
    SOURCES sessions/exit_finalisation_test.cpp sessions/session_test_support.cpp
    LIBS calmhand::desktop_core calmhand::test_support
    LABELS unit)
endif()
