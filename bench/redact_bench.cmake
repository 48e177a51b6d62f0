# Redaction is timed next to a plain pass for line ends over the same bytes.
target_link_libraries(redact_bench PRIVATE kv_support)
