# Input road benchmarks: the armed hook path per preset on the simulated
# desktop, and the hook-to-injector hand-off on real threads.
if(TARGET calmhand::host_sim)
  add_executable(calmhand-bench-host-armed-path ${CMAKE_CURRENT_SOURCE_DIR}/input_road_armed_path_bench.cpp)
  target_link_libraries(calmhand-bench-host-armed-path PRIVATE calmhand::host_sim benchmark::benchmark calmhand::warnings)
endif()

add_executable(calmhand-bench-host-handoff ${CMAKE_CURRENT_SOURCE_DIR}/input_road_handoff_bench.cpp)
target_link_libraries(calmhand-bench-host-handoff PRIVATE calmhand::host benchmark::benchmark calmhand::warnings)

# The host thread's cost of its file writes: handed to the writer thread or
# done in place.
add_executable(calmhand-bench-host-records-writer ${CMAKE_CURRENT_SOURCE_DIR}/records_writer_bench.cpp)
target_link_libraries(calmhand-bench-host-records-writer
  PRIVATE calmhand::host calmhand::test_support benchmark::benchmark calmhand::warnings)
