# The Gaming PC source's reader lives in the plug-in's libraries (built only where libobs is).
if(TARGET kv_plugin_sources)
  target_link_libraries(sources_bench PRIVATE kv_plugin_sources kv_bridge)
else()
  set_target_properties(sources_bench PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
