# The edit frame reply against libjpeg-turbo compressing the same picture in the same run.
find_package(JPEG REQUIRED)
target_link_libraries(edit_frame_bench PRIVATE kv_edit JPEG::JPEG)
