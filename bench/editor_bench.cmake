# The scene editor's snapshot runs in the libobs test host (built only where libobs is).
if(TARGET kv_plugin_editor AND TARGET kv_obs_host)
  target_link_libraries(editor_bench PRIVATE kv_plugin_editor kv_obs_host)
else()
  set_target_properties(editor_bench PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
