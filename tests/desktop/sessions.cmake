# Sessions, consent, the session index and the exit finalisation.
if(TARGET calmhand::desktop_core)
  # The session suites' scripted HTTPS client and session context, which the
  # status pump's suite uses too: compiled once.
  add_library(calmhand_session_test_support STATIC sessions/session_test_support.cpp)
  target_include_directories(calmhand_session_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/sessions)
  target_link_libraries(calmhand_session_test_support PUBLIC calmhand::desktop_core calmhand::test_support
    PRIVATE calmhand::warnings)
  calmhand_suite_options(calmhand_session_test_support)
  calmhand_add_test(NAME desktop_session_records_test
    SOURCES sessions/session_records_test.cpp
    LIBS calmhand::desktop_core calmhand::test_support
    LABELS unit tsan)
  calmhand_add_test(NAME desktop_session_recorder_test
    SOURCES sessions/session_recorder_test.cpp
    LIBS calmhand_session_test_support calmhand::test_support
    LABELS unit)
  calmhand_add_test(NAME desktop_session_upload_test
    SOURCES sessions/session_upload_test.cpp
    LIBS calmhand_session_test_support calmhand::test_support
    LABELS unit)
  calmhand_add_test(NAME desktop_session_upload_network_test
    SOURCES sessions/session_upload_network_test.cpp
    LIBS calmhand_session_test_support calmhand::test_https
    LABELS network)
  calmhand_add_test(NAME desktop_exit_finalisation_test
    SOURCES sessions/exit_finalisation_test.cpp
    LIBS calmhand_session_test_support calmhand::test_support
    LABELS unit tsan)
endif()
