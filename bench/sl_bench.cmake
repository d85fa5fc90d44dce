# Socket layer: event-loop echo against libevent, and idle-peer memory.
if(TARGET dmbus_sl)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBEVENT REQUIRED IMPORTED_TARGET libevent)
  add_executable(sl_bench_echo ${CMAKE_CURRENT_LIST_DIR}/sl_bench_echo.cpp)
  target_link_libraries(sl_bench_echo PRIVATE dmbus_sl benchmark::benchmark PkgConfig::LIBEVENT)
  add_executable(sl_bench_idle ${CMAKE_CURRENT_LIST_DIR}/sl_bench_idle.cpp)
  target_link_libraries(sl_bench_idle PRIVATE dmbus_sl)
endif()
