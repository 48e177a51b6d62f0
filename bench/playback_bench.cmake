# The playback mixer, next to a plain loop adding the same rings.
target_link_libraries(playback_bench PRIVATE kv_output)
