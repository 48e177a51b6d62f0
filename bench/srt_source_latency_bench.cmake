# The plug-in's SRT source in the libobs test host (built only where libobs is), fed like the
# receiver's latency bench; the plain ffmpeg listener runs beside it as the baseline.
if(TARGET kv_plugin_sources AND TARGET kv_obs_host AND TARGET kv_feed_latency)
  target_link_libraries(srt_source_latency_bench PRIVATE kv_plugin_sources kv_obs_host kv_feed_latency)
else()
  set_target_properties(srt_source_latency_bench PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
