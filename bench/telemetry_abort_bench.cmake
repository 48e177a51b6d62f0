# The usage POST's abort against a hanging local HTTPS endpoint, next to a plain thread wake-up.
target_link_libraries(telemetry_abort_bench PRIVATE kv_support kv_testing)
