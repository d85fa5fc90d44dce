# Plug-in host start-up: time to the first answered get and idle memory.
# run_plugin.sh drives it.
if(TARGET dmbus_dm)
  add_executable(plugin_startup_probe ${CMAKE_CURRENT_LIST_DIR}/plugin_startup_probe.cpp)
  target_link_libraries(plugin_startup_probe PRIVATE dmbus_dm dmbus_sl dmbus_utils)
endif()
