# JSON value library against jansson (parse and write of a 20 MB document);
# bench/run_json.sh also times dmbus_json against jq on a large object dump.
if(TARGET dmbus_jsonvp)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(JANSSON REQUIRED IMPORTED_TARGET jansson)
  add_executable(json_bench ${CMAKE_CURRENT_LIST_DIR}/json_bench.cpp)
  target_link_libraries(json_bench PRIVATE dmbus_jsonvp dmbus_utils benchmark::benchmark
                        PkgConfig::JANSSON)
  # What the stream parser holds for one long token, per byte of it.
  add_executable(jsonvp_hold ${CMAKE_CURRENT_LIST_DIR}/jsonvp_hold.cpp)
  target_link_libraries(jsonvp_hold PRIVATE dmbus_jsonvp dmbus_utils)
endif()
