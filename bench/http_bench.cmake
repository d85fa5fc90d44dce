# libtvrhttp's message parser against nodejs http-parser (Debian
# libhttp-parser-dev) on the same corpus of requests and replies.
if(TARGET tvrhttp)
  find_library(HTTP_PARSER_LIB http_parser REQUIRED)
  add_executable(http_bench ${CMAKE_CURRENT_LIST_DIR}/http_bench.cpp)
  target_link_libraries(http_bench PRIVATE tvrhttp ${HTTP_PARSER_LIB} benchmark::benchmark)
endif()
