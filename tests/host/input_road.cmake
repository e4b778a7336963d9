# Input road suites: loop state and arming, echo gate, hook procedure,
# injector and mailbox, engine step wrapper.
set(_road ${CMAKE_CURRENT_SOURCE_DIR}/input_road)

calmhand_add_test(NAME calmhand-input-road-unit
  SOURCES
    ${_road}/tables_test.cpp
    ${_road}/loop_state_test.cpp
    ${_road}/echo_gate_test.cpp
    ${_road}/injector_test.cpp
    ${_road}/filter_sample_test.cpp
    ${_road}/hook_proc_test.cpp
    ${_road}/hook_invariants_test.cpp
  LIBS calmhand::host
  LABELS unit)

# Counts global operator new, so it has an executable of its own.
calmhand_add_test(NAME calmhand-input-road-alloc
  SOURCES ${_road}/armed_path_alloc_test.cpp
  LIBS calmhand::host calmhand::allocation_counter
  LABELS unit)

calmhand_add_test(NAME calmhand-input-road-stress
  SOURCES ${_road}/stress_test.cpp
  LIBS calmhand::host
  LABELS stress
  TIMEOUT 120)

if(TARGET calmhand::host_sim)
  calmhand_add_test(NAME calmhand-input-road-sim
    SOURCES ${_road}/sim_road_test.cpp
    LIBS calmhand::host_sim
    LABELS sim)
endif()

if(TARGET calmhand::host_sim)
  calmhand_add_test(NAME calmhand-input-road-sim-threads
    SOURCES ${_road}/sim_threads_test.cpp
    LIBS calmhand::host_sim
    LABELS stress
    TIMEOUT 120)
endif()
