# The account plug-in behind the router: authenticate against a bare get,
# getUsers with 1,000 users, host memory. run_acctsvc.sh drives it.
if(TARGET acctsvc AND TARGET dmbus_sysbus)
  add_executable(acctsvc_bench ${CMAKE_CURRENT_LIST_DIR}/acctsvc_bench.cpp)
  target_link_libraries(acctsvc_bench PRIVATE dmbus_dm benchmark::benchmark)
  add_dependencies(acctsvc_bench acctsvc dmbus_plugin dmbus_sysbus)
endif()
