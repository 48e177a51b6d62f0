# The setup preview, and nlohmann::json beside it when installed (Debian's nlohmann-json3-dev,
# header only; the product never uses it).
target_link_libraries(setup_preview_bench PRIVATE kv_obsimport)
find_package(nlohmann_json 3 QUIET)
if(nlohmann_json_FOUND)
  target_link_libraries(setup_preview_bench PRIVATE nlohmann_json::nlohmann_json)
  target_compile_definitions(setup_preview_bench PRIVATE KV_BENCH_NLOHMANN=1)
endif()
