if(TARGET kv_capture)
  target_link_libraries(capture_bench PRIVATE kv_capture)
endif()
