// Makes a signed test installer for the end-to-end runs: a small Windows program file with a
// version resource, signed by osslsigncode under a test root made here.
//   kv_test_installer <out.exe> <root.pem>
// Exit 0 when both files are written.
#include <cstdio>

#include "receiver/core/pe_image_test_files.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kv_test_installer <out.exe> <root.pem>\n");
    return 2;
  }
  kvtest::TempDir dir;
  const kvtest::TestCert root = kvtest::make_cert({"Korvanel Test Root", "Korvanel", nullptr, true, -1, 3650, 1});
  const kvtest::TestCert signer = kvtest::make_cert({"Korvanel Releases", "Korvanel", &root, false, -1, 365, 2});
  const std::string bytes = kvtest::osslsigncode_sign(dir, kvtest::make_pe(), signer, {&root});
  if (bytes.empty()) {
    std::fprintf(stderr, "kv_test_installer: osslsigncode could not sign\n");
    return 1;
  }
  kvtest::write_file(argv[1], bytes);
  kvtest::write_pem(argv[2], {&root});
  return 0;
}
