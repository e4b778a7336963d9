# Input road suites: loop state and arming, echo gate, hook procedure,
# injector and mailbox, engine step wrapper.
set(_road ${CMAKE_CURRENT_SOURCE_DIR}/input_road)
set(_host_src ${PROJECT_SOURCE_DIR}/libs/platform-windows/src)

# The road and the few host modules it stands on, so that these suites link
# only what they test.
add_library(calmhand_input_road_under_test STATIC
  ${_host_src}/hook_loop_state.cpp
  ${_host_src}/echo_gate.cpp
  ${_host_src}/echo_gate_table.cpp
  ${_host_src}/injector.cpp
  ${_host_src}/filter_sample.cpp
  ${_host_src}/steadiness.cpp
  ${_host_src}/hook_proc.cpp
  ${_host_src}/geometry.cpp
  ${_host_src}/control.cpp
  ${_host_src}/win_api.cpp
  ${_host_src}/diag.cpp)
target_include_directories(calmhand_input_road_under_test
  PUBLIC ${PROJECT_SOURCE_DIR}/libs/platform-windows/include)
target_link_libraries(calmhand_input_road_under_test
  PUBLIC calmhand::result calmhand::engine calmhand::support Threads::Threads
  PRIVATE calmhand::warnings)

calmhand_add_test(NAME calmhand-input-road-unit
  SOURCES
    ${_road}/tables_test.cpp
    ${_road}/loop_state_test.cpp
    ${_road}/echo_gate_test.cpp
    ${_road}/injector_test.cpp
    ${_road}/filter_sample_test.cpp
    ${_road}/hook_proc_test.cpp
  LIBS calmhand_input_road_under_test
  LABELS unit)

# The simulated desktop built on the road under test.
file(GLOB _sim_src CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/libs/platform-windows/sim/*.cpp)
add_library(calmhand_input_road_sim STATIC ${_sim_src})
target_include_directories(calmhand_input_road_sim
  PUBLIC ${PROJECT_SOURCE_DIR}/libs/platform-windows/sim/include)
target_link_libraries(calmhand_input_road_sim PUBLIC calmhand_input_road_under_test PRIVATE calmhand::warnings)

calmhand_add_test(NAME calmhand-input-road-sim
  SOURCES ${_road}/sim_road_test.cpp
  LIBS calmhand_input_road_sim
  LABELS sim)

calmhand_add_test(NAME calmhand-input-road-stress
  SOURCES ${_road}/stress_test.cpp
  LIBS calmhand_input_road_under_test
  LABELS stress
  TIMEOUT 120)

# Counts global operator new, so it has an executable of its own.
calmhand_add_test(NAME calmhand-input-road-alloc
  SOURCES ${_road}/armed_path_alloc_test.cpp
  LIBS calmhand_input_road_under_test
  LABELS unit)
