# libtvrhttp's authentication: Digest-checked requests against open ones on
# one keep-alive connection to a server on the bus loop, and what a cookie
# session holds.
if(TARGET tvrhttp)
  add_executable(http_auth_bench ${CMAKE_CURRENT_LIST_DIR}/http_auth_bench.cpp)
  target_link_libraries(http_auth_bench PRIVATE tvrhttp benchmark::benchmark)
endif()
