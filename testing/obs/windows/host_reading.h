#pragma once
// What the module tests of the Windows OBS test host read back: the records as lines, a DLL's export
// table, and OBS's UI thread driven until something holds.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/dynamic_library.h"
#include "platform/program.h"
#include "testing/obs/windows/obs_test_host.h"

namespace kvtest_host {

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

template <class Copy>
std::vector<std::string> read_records(Copy copy, const char* kind) {
  std::string text(1 << 16, '\0');
  std::size_t n = copy(kind, text.data(), text.size());
  if (n >= text.size()) {
    text.assign(n + 1, '\0');
    n = copy(kind, text.data(), text.size());
  }
  text.resize(n < text.size() ? n : text.size() - 1);
  return lines_of(text);
}
inline std::vector<std::string> obs_records(const char* kind) { return read_records(kvtest_obs_records, kind); }
inline std::vector<std::string> frontend_records(const char* kind) {
  return read_records(kvtest_frontend_records, kind);
}

inline bool any_line(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names in a PE file's export table, read from the file itself.
inline std::vector<std::string> export_names(const std::string& image) {
  const auto u16 = [&](std::size_t at) -> std::uint32_t {
    return at + 2 <= image.size() ? static_cast<std::uint8_t>(image[at]) | static_cast<std::uint8_t>(image[at + 1]) << 8
                                  : 0;
  };
  const auto u32 = [&](std::size_t at) -> std::uint32_t { return u16(at) | u16(at + 2) << 16; };
  std::vector<std::string> names;
  const std::uint32_t pe = u32(0x3c);
  if (image.size() < 0x40 || image.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return names;
  const std::uint32_t sections = u16(pe + 6);
  const std::uint32_t optional_size = u16(pe + 20);
  const std::size_t optional = pe + 24;
  if (u16(optional) != 0x20b) return names;  // PE32+
  const std::uint32_t export_rva = u32(optional + 112);
  const std::size_t table = optional + optional_size;
  const auto file_offset = [&](std::uint32_t rva) -> std::size_t {
    for (std::uint32_t i = 0; i < sections; ++i) {
      const std::size_t s = table + i * 40;
      const std::uint32_t va = u32(s + 12), size = u32(s + 16), raw = u32(s + 20);
      if (rva >= va && rva < va + size) return raw + (rva - va);
    }
    return image.size();
  };
  if (export_rva == 0) return names;
  const std::size_t dir = file_offset(export_rva);
  const std::uint32_t count = u32(dir + 24);
  const std::size_t name_table = file_offset(u32(dir + 32));
  for (std::uint32_t i = 0; i < count && name_table + 4 * i + 4 <= image.size(); ++i) {
    const std::size_t at = file_offset(u32(name_table + 4 * i));
    if (at >= image.size()) break;
    names.emplace_back(image.c_str() + at);
  }
  return names;
}

// What an OBS module exports: OBS's module entry points and nothing else, sorted by name.
inline std::vector<std::string> sorted_export_names(const std::string& image) {
  std::vector<std::string> names = export_names(image);
  std::sort(names.begin(), names.end());
  return names;
}
inline const std::vector<std::string> k_obs_module_entry_points = {
    "obs_module_description", "obs_module_load", "obs_module_post_load",
    "obs_module_set_pointer", "obs_module_unload", "obs_module_ver"};

// Runs UI tasks until `done` holds, as OBS's UI thread would (deadline generous for a busy machine).
template <class Done>
bool pump_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    kvtest_obs_run_ui_tasks();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// OBS for Windows has its FFmpeg DLLs loaded from its program folder before it loads a module, so a
// module's FFmpeg imports bind to those: the host program's folder holds them, loaded here once.
inline bool load_obs_ffmpeg() {
  static const bool loaded = [] {
    static std::vector<kvos::DynamicLibrary> held;
    const std::string folder = kvos::folder_of_path(kvos::current_program_path());
    for (const char* name : {"avutil-59.dll", "avcodec-61.dll", "avformat-61.dll"}) {
      kvos::DynamicLibrary lib = kvos::DynamicLibrary::open(folder + "\\" + name, nullptr);
      if (!lib.valid()) return false;
      held.push_back(std::move(lib));
    }
    return true;
  }();
  return loaded;
}

}  // namespace kvtest_host
