# The commands of the page: the update check and the update page.
if(TARGET calmhand::desktop_program)
  set(_cmd ${CMAKE_CURRENT_SOURCE_DIR}/commands)
  calmhand_add_test(NAME desktop_update_check_test
    SOURCES ${_cmd}/update_check_test.cpp
    LIBS calmhand::desktop_core calmhand::test_https
    LABELS network
    TIMEOUT 120)
  calmhand_add_test(NAME desktop_commands_test
    SOURCES ${_cmd}/commands_test.cpp
    LIBS calmhand::desktop_program calmhand::shell_fixture_assets calmhand::test_support
    LABELS unit)
endif()
