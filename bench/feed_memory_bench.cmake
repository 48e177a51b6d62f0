# The real receiver fed again and again, and the plain ffmpeg command line.
if(TARGET kv_feed_latency)
  target_link_libraries(feed_memory_bench PRIVATE kv_feed_latency)
  add_dependencies(feed_memory_bench Korvanel)
endif()
