# The panel benchmark drives the panel's HTTP server.
target_link_libraries(panel_bench PRIVATE kv_panel)
