# The bus layer of dmbus_dm: the MessagePack wire codec, and the trace types
# that the hosts' configuration records name.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MSGPACK REQUIRED IMPORTED_TARGET msgpack)
target_link_libraries(dmbus_dm PUBLIC tvrtrace PRIVATE PkgConfig::MSGPACK)
if(GW_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Coverage for the fuzzer inside the library, where the decoder lives.
  target_compile_options(dmbus_dm PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  target_link_options(dmbus_dm PRIVATE -fsanitize=address,undefined)
endif()
if(GW_BUILD_FUZZ)
  add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/fuzz ${CMAKE_CURRENT_BINARY_DIR}/fuzz)
endif()
