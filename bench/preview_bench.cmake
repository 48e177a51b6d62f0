# The preview benchmark runs libswscale's point scale and libjpeg-turbo on the same slot in the same run.
find_package(JPEG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(KV_SWSCALE REQUIRED IMPORTED_TARGET libswscale libavutil)
target_link_libraries(preview_bench PRIVATE kv_app JPEG::JPEG PkgConfig::KV_SWSCALE)
