# The dongle's CPU decoder beside libjpeg-turbo's own decompressor, on the same ffmpeg-made JPEG.
if(TARGET kv_dongle AND TARGET kv_testing)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(KV_TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
  target_link_libraries(dongle_decode_bench PRIVATE kv_dongle kv_testing PkgConfig::KV_TURBOJPEG)
endif()
