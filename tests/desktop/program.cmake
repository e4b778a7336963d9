# The desktop program: start-up construction, setup, the entry and its exits.
if(TARGET calmhand::desktop_core)
  calmhand_add_test(NAME desktop_program_identity_test
    SOURCES program/identity_test.cpp
    LIBS calmhand::desktop_core calmhand::test_support
    LABELS unit)
  calmhand_add_test(NAME desktop_program_flush_test
    SOURCES program/flush_starter_test.cpp
    LIBS calmhand::desktop_core calmhand::test_support
    LABELS unit)
  calmhand_add_test(NAME desktop_program_startup_test
    SOURCES program/startup_test.cpp
    LIBS calmhand::desktop_core calmhand::test_support
    LABELS unit)
endif()
