# The plug-in's SRT source lives in the plug-in's libraries (built only where libobs is); the
# ffmpeg command line runs beside it as the baseline.
if(TARGET kv_plugin_sources AND TARGET kv_testing)
  target_link_libraries(srt_loop_bench PRIVATE kv_plugin_sources kv_testing)
else()
  set_target_properties(srt_loop_bench PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
