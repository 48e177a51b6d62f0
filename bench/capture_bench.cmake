# The resampler runs beside libswresample in the same program, for comparison.
if(TARGET kv_capture)
  target_link_libraries(capture_bench PRIVATE kv_capture)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(KV_SWR REQUIRED IMPORTED_TARGET libswresample libavutil)
  target_link_libraries(capture_bench PRIVATE PkgConfig::KV_SWR)
endif()
