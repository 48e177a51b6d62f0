# The benchmark makes its feed with the test helpers (the ffmpeg program through kvtest::Child).
if(TARGET kv_capture AND TARGET kv_testing)
  target_link_libraries(recorder_bench PRIVATE kv_capture kv_testing)
else()
  set_target_properties(recorder_bench PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
