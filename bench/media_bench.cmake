if(TARGET kv_capture)
  target_link_libraries(media_bench PRIVATE kv_capture)
endif()
