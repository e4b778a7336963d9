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
if(TARGET calmhand::desktop_program AND TARGET calmhand::shell_fixture_assets)
  calmhand_add_test(NAME desktop_program_run_test
    SOURCES program/program_test.cpp
    LIBS calmhand::desktop_program calmhand::shell_fixture_assets calmhand::test_https calmhand::host_sim
    LABELS network tsan)
endif()
# The Linux program's input host on its own thread, as the binary starts it.
if(TARGET calmhand_linux_program)
  calmhand_add_test(NAME desktop_program_sim_host_test
    SOURCES program/sim_host_test.cpp
    LIBS calmhand_linux_program calmhand::test_support
    LABELS sim)
  target_include_directories(desktop_program_sim_host_test PRIVATE ${PROJECT_SOURCE_DIR}/apps/desktop/app)
endif()
# The real binary under Xvfb (label gtk, like the shell's window tests).
if(TARGET calmhand)
  add_test(NAME desktop_program_binary_smoke
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/program/binary_smoke.sh $<TARGET_FILE:calmhand>)
  set_tests_properties(desktop_program_binary_smoke PROPERTIES LABELS gtk TIMEOUT 180)
endif()
# Registry text values and the toast document of the Windows services.
if(TARGET calmhand::desktop_core)
  calmhand_add_test(NAME desktop_windows_text_test
    SOURCES program/windows_text_test.cpp
    LIBS calmhand::desktop_core
    LABELS unit)
endif()
