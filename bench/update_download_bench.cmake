# The update fetch (libcurl through http_get, with its hash and file sinks) next to curl -o.
target_link_libraries(update_download_bench PRIVATE kv_support kv_testing)
