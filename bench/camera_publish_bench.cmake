# The camera publisher's submit next to libswscale's nearest-neighbour scale of the same picture.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KV_SWSCALE REQUIRED libswscale libavutil)
target_link_libraries(camera_publish_bench PRIVATE kv_output ${KV_SWSCALE_LIBRARIES})
target_include_directories(camera_publish_bench SYSTEM PRIVATE ${KV_SWSCALE_INCLUDE_DIRS})
