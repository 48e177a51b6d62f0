# The JPEG benchmark encodes the same pictures with libjpeg-turbo in the same run, for comparison.
find_package(JPEG REQUIRED)
target_link_libraries(jpeg_bench PRIVATE JPEG::JPEG)
