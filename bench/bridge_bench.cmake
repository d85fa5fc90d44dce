# D-Bus bridge: a call through the bridge against a plain D-Bus service, and
# the bridge's memory. run_bridge.sh drives them.
if(TARGET dmbus_bridge)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(DBUS1 REQUIRED IMPORTED_TARGET dbus-1)
  add_executable(bridge_bench ${CMAKE_CURRENT_LIST_DIR}/bridge_bench.cpp)
  target_link_libraries(bridge_bench PRIVATE dmbus_dm PkgConfig::DBUS1)
  add_library(bridge_bench_plugin MODULE ${CMAKE_CURRENT_LIST_DIR}/bridge_bench_plugin.cpp)
  set_target_properties(bridge_bench_plugin PROPERTIES PREFIX "")
  target_link_libraries(bridge_bench_plugin PRIVATE dmbus_dm)
  add_dependencies(bridge_bench dmbus_bridge dmbus_sysbus dmbus_plugin bridge_bench_plugin)
endif()
