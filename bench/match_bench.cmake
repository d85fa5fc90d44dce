# The find pattern matcher against glibc's fnmatch(FNM_EXTMATCH): everyday
# patterns, and the hostile ones that make fnmatch backtrack.
if(TARGET dmbus_match)
  add_executable(match_bench ${CMAKE_CURRENT_LIST_DIR}/match_bench.cpp)
  target_link_libraries(match_bench PRIVATE dmbus_match benchmark::benchmark)
endif()
