# The local import's file readiness check.
target_link_libraries(import_cache_bench PRIVATE kv_obsimport)
