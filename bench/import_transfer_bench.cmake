# The local import's transfer: sending side, receiving side and apply, next to cp -r.
target_link_libraries(import_transfer_bench PRIVATE kv_app kv_obsimport)
