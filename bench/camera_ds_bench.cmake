# One turn of the capture filter's pump, next to memcpy of a 1080p picture in the same run.
target_link_libraries(camera_ds_bench PRIVATE kv_camera_ds)
