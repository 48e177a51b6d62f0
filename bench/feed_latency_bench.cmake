# The real receiver and the plain ffmpeg listener, measured by the shared test helper.
if(TARGET kv_feed_latency)
  target_link_libraries(feed_latency_bench PRIVATE kv_feed_latency)
  add_dependencies(feed_latency_bench Korvanel)
endif()
