# The report ZIP writer is timed next to Python's zipfile and the zip command line in the same run.
target_link_libraries(zip_bench PRIVATE kv_support)
