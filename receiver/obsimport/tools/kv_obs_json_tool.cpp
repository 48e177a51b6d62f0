// Rewrites a JSON file with OBS's own reader and its safe writer (obs_data_save_json_safe), as the
// OBS plug-in rewrites a setup journal, so that tests can read what OBS's writer makes.
//   kv_obs_json_tool IN OUT     prints "saved" or "failed"
#include <obs-data.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  obs_data_t* data = obs_data_create_from_json_file(argv[1]);
  if (!data) {
    std::printf("failed\n");
    return 1;
  }
  const bool ok = obs_data_save_json_safe(data, argv[2], "tmp", "bak");
  obs_data_release(data);
  std::printf("%s\n", ok ? "saved" : "failed");
  return ok ? 0 : 1;
}
