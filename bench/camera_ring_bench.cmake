# The camera ring's writer and reader, timed next to memcpy of the same bytes in the same run.
target_link_libraries(camera_ring_bench PRIVATE kv_camera_ring)
