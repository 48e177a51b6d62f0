# The onset benchmark measures the card sync detectors and the luma sums against plain scans.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KV_AVUTIL_ONSET REQUIRED IMPORTED_TARGET libavutil)
target_link_libraries(onset_bench PRIVATE kv_card kv_capture PkgConfig::KV_AVUTIL_ONSET)
