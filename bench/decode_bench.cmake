if(TARGET kv_capture AND TARGET kv_testing)
  target_link_libraries(decode_bench PRIVATE kv_capture kv_testing)
endif()
