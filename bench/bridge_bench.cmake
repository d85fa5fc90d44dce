# D-Bus bridge: a call through the bridge against a plain D-Bus service, and
# the bridge's memory. run_bridge.sh drives them; the bus side is the
# bridge tests' plug-in.
if(TARGET dmbus_bridge)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(DBUS1 REQUIRED IMPORTED_TARGET dbus-1)
  add_executable(bridge_bench ${CMAKE_CURRENT_LIST_DIR}/bridge_bench.cpp)
  target_link_libraries(bridge_bench PRIVATE dmbus_dm PkgConfig::DBUS1)
  if(NOT TARGET bridge_testplugin)
    add_library(bridge_testplugin MODULE ${PROJECT_SOURCE_DIR}/services/dmbus-dbus/tests/plugin/bridgetest.cpp)
    set_target_properties(bridge_testplugin PROPERTIES PREFIX "")
    target_link_libraries(bridge_testplugin PRIVATE dmbus_dm)
  endif()
  add_dependencies(bridge_bench dmbus_bridge dmbus_sysbus dmbus_plugin bridge_testplugin)
endif()
