# tvrhttpd built again from its own sources, with the MD5 calls empty
# (tvrhttpd_nohash.cpp): the upload benchmark's library-only server.
if(TARGET tvrhttpd)
  get_target_property(tvrhttpd_sources tvrhttpd SOURCES)
  get_target_property(tvrhttpd_dir tvrhttpd SOURCE_DIR)
  get_target_property(tvrhttpd_libs tvrhttpd LINK_LIBRARIES)
  list(TRANSFORM tvrhttpd_sources PREPEND ${tvrhttpd_dir}/)
  add_executable(tvrhttpd_nohash ${CMAKE_CURRENT_LIST_DIR}/tvrhttpd_nohash.cpp ${tvrhttpd_sources})
  target_link_libraries(tvrhttpd_nohash PRIVATE ${tvrhttpd_libs})
endif()
