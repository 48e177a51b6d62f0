#pragma once
// Shared by the setup import's tests.
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace kvobsimport::test {

// The runtime error's text (file-system errors included), or "ok" when the call returned.
inline std::string outcome(const std::function<void()>& f) {
  try {
    f();
    return "ok";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

// The expected files live in receiver/obsimport/testdata/; KV_UPDATE_GOLDEN=1 rewrites them from
// the result (then read the difference before committing it).
inline void expect_golden(const std::string& name, const std::string& actual) {
  const std::string path = kvtest::source_dir() + "receiver/obsimport/testdata/" + name;
  if (std::getenv("KV_UPDATE_GOLDEN")) kvtest::write_file(path, actual);
  EXPECT_EQ(actual, kvtest::read_file(path)) << name;
}

// The folder of the DejaVu fonts the tests copy (fonts-dejavu-core), with its closing slash:
// Linux's own, which a Windows program under Wine reaches through the drive Wine gives the Unix
// root; empty on Windows itself.
inline std::string dejavu_folder() {
  if (kvos::path_separator == '/') return "/usr/share/fonts/truetype/dejavu/";
  return kvtest::under_wine() ? "Z:/usr/share/fonts/truetype/dejavu/" : "";
}

// A file: URL of an absolute path of this system ("file:///C:/x" for a drive path).
inline std::string file_url(const std::string& path) { return (path.starts_with("/") ? "file://" : "file:///") + path; }

}  // namespace kvobsimport::test
