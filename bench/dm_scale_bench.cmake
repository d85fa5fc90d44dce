# The data model at scale: definition loads, routed gets among many
# siblings, adding instances to a large template. run_dm_scale.sh drives it.
if(TARGET dmbus_dm)
  add_executable(dm_scale_bench ${CMAKE_CURRENT_LIST_DIR}/dm_scale_bench.cpp)
  target_link_libraries(dm_scale_bench PRIVATE dmbus_dm dmbus_sl dmbus_utils)
endif()
