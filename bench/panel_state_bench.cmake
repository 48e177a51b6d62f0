# The panel state benchmark builds GET /api/state's text beside nlohmann::json building and writing
# the same object (Debian's nlohmann-json3-dev, header only; the product never uses it).
target_link_libraries(panel_state_bench PRIVATE kv_panel)
find_package(nlohmann_json 3 QUIET)
if(nlohmann_json_FOUND)
  target_link_libraries(panel_state_bench PRIVATE nlohmann_json::nlohmann_json)
  target_compile_definitions(panel_state_bench PRIVATE KV_BENCH_NLOHMANN=1)
else()
  message(STATUS "panel_state_bench: nlohmann_json not found, comparison figures left out")
endif()
