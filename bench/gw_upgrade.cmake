# Flash library: a 32 MiB image through the whole upgrade call on the MTD
# simulator beside MD5 alone. Images come from the test fixture builder,
# compiled in here since the test libraries exist only in test builds.
if(TARGET gw_flash AND GW_MTD_SIM)
  set(_gw_src ${PROJECT_SOURCE_DIR})
  add_executable(bench_gw_upgrade
    ${CMAKE_CURRENT_LIST_DIR}/gw_upgrade_bench.cpp
    ${_gw_src}/gw_tools/common/tests/support/image_fixture.cpp
    ${_gw_src}/platform/gw/jffs2/tests/support/jffs2_writer.cpp
    ${_gw_src}/platform/gw/testsupport/lib/board_table.cpp)
  target_include_directories(bench_gw_upgrade PRIVATE
    ${_gw_src}/gw_tools/common/tests/support
    ${_gw_src}/platform/gw/jffs2/tests/support)
  target_link_libraries(bench_gw_upgrade PRIVATE gw_flash benchmark::benchmark)
endif()
# The older flash benchmarks (MD5 against OpenSSL, record reads) live in gw/.
if(TARGET gw_flash AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/gw/CMakeLists.txt AND NOT TARGET bench_gw_flash)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/gw ${CMAKE_CURRENT_BINARY_DIR}/gw)
endif()
