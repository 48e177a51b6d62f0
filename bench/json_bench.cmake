# The JSON benchmark measures a well-known library beside ours in the same run when it is installed
# (Debian's nlohmann-json3-dev, header only). The product never uses it.
find_package(nlohmann_json 3 QUIET)
if(nlohmann_json_FOUND)
  target_link_libraries(json_bench PRIVATE nlohmann_json::nlohmann_json)
  target_compile_definitions(json_bench PRIVATE KV_BENCH_NLOHMANN=1)
else()
  message(STATUS "json_bench: nlohmann_json not found, comparison figures left out")
endif()
