# The projector's draw decision runs on its core library alone.
target_link_libraries(projector_bench PRIVATE kv_projector_core)
