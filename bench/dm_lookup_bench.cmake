# Name look-ups inside the model (run_dm_lookup.sh runs it beside an older
# commit).
if(TARGET dmbus_dm)
  add_executable(dm_lookup_bench ${CMAKE_CURRENT_LIST_DIR}/dm_lookup_bench.cpp)
  target_link_libraries(dm_lookup_bench PRIVATE dmbus_dm benchmark::benchmark)
endif()
