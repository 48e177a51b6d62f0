# The whole report (gathering, redaction, budget, privacy check, ZIP) next to Python's zipfile.
target_link_libraries(report_bench PRIVATE kv_support)
