# The camera source's sample, next to memcpy of a 1080p picture in the same run.
target_link_libraries(camera_source_bench PRIVATE kv_camera_mf)
