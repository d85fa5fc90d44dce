# System-bus router: round trips against a private dbus-daemon and a bare
# relay, and memory. run_sysbus.sh drives them.
if(TARGET dmbus_sysbus AND TARGET sysbus_test_support)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(DBUS1 REQUIRED IMPORTED_TARGET dbus-1)
  add_executable(sysbus_bench
    ${CMAKE_CURRENT_LIST_DIR}/sysbus_bench_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sysbus_bench_clients.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sysbus_bench_large.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sysbus_bench_attack.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sysbus_bench_behalf.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sysbus_bench_shape.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sysbus_bench_users.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sysbus_bench_subs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sysbus_bench_relay.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sysbus_bench_idle.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sysbus_bench_mem.cpp)
  target_link_libraries(sysbus_bench PRIVATE sysbus_test_support PkgConfig::DBUS1)
  add_dependencies(sysbus_bench dmbus_sysbus sysbus_test_server)
  add_executable(sysbus_bench_floor ${CMAKE_CURRENT_LIST_DIR}/sysbus_bench_floor.cpp)
  # Linked as the router is: the C++ runtime inside, glibc shared.
  sysbus_lean_link(sysbus_bench_floor)
  add_executable(sysbus_bench_cfloor ${CMAKE_CURRENT_LIST_DIR}/sysbus_bench_cfloor.c)
endif()
