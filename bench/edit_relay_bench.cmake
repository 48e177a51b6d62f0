# The edit relay's request checks and its answer poll; nlohmann::json (Debian's nlohmann-json3-dev,
# header only) parses the same message in the same run when it is installed. The product never uses it.
target_link_libraries(edit_relay_bench PRIVATE kv_app kv_edit)
find_package(nlohmann_json 3 QUIET)
if(nlohmann_json_FOUND)
  target_link_libraries(edit_relay_bench PRIVATE nlohmann_json::nlohmann_json)
  target_compile_definitions(edit_relay_bench PRIVATE KV_BENCH_NLOHMANN=1)
endif()
