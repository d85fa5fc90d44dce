# The bus layer of dmbus_dm: the MessagePack wire codec, and the trace types
# that the hosts' configuration records name.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MSGPACK REQUIRED IMPORTED_TARGET msgpack)
target_link_libraries(dmbus_dm PUBLIC tvrtrace PRIVATE PkgConfig::MSGPACK)
if(GW_BUILD_FUZZ)
  add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
endif()
