# The upload benchmark's library server: libtvrhttp's multipart reader
# storing parts, with no work of its own on the bytes.
if(TARGET tvrhttp)
  add_executable(http_upload_server ${CMAKE_CURRENT_LIST_DIR}/http_upload_server.cpp)
  target_link_libraries(http_upload_server PRIVATE tvrhttp dmbus_sl dmbus_utils)
endif()
