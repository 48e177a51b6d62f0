# The plug-in's SRT core lives in the plug-in's libraries (built only where libobs is); the
# resampler runs beside libswresample in the same program.
if(TARGET kv_plugin_sources)
  target_link_libraries(srt_sound_bench PRIVATE kv_plugin_sources kv_timing)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(KV_SWR_SRT REQUIRED IMPORTED_TARGET libswresample libavutil)
  target_link_libraries(srt_sound_bench PRIVATE PkgConfig::KV_SWR_SRT)
else()
  set_target_properties(srt_sound_bench PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
