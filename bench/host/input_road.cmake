# Input road benchmarks: the armed hook path per preset on the simulated
# desktop, and the hook-to-injector hand-off on real threads.
if(TARGET calmhand_input_road_sim)
  set(_road_sim calmhand_input_road_sim)
elseif(TARGET calmhand::host_sim)
  set(_road_sim calmhand::host_sim)
endif()

if(_road_sim)
  add_executable(calmhand-bench-host-armed-path ${CMAKE_CURRENT_SOURCE_DIR}/input_road_armed_path_bench.cpp)
  target_link_libraries(calmhand-bench-host-armed-path PRIVATE ${_road_sim} benchmark::benchmark calmhand::warnings)
endif()

add_executable(calmhand-bench-host-handoff ${CMAKE_CURRENT_SOURCE_DIR}/input_road_handoff_bench.cpp)
if(TARGET calmhand_input_road_under_test)
  target_link_libraries(calmhand-bench-host-handoff PRIVATE calmhand_input_road_under_test)
else()
  target_link_libraries(calmhand-bench-host-handoff PRIVATE calmhand::host)
endif()
target_link_libraries(calmhand-bench-host-handoff PRIVATE benchmark::benchmark calmhand::warnings)
