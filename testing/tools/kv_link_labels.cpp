// Writes the control link's shared labels as JSON, for the test sender (to the file named by the
// first argument, or to standard output).
#include <cstdio>
#include <string>

#include "receiver/link/link_labels.h"

int main(int argc, char** argv) {
  const std::string text = kvlink::link_labels_json() + "\n";
  FILE* f = argc > 1 ? std::fopen(argv[1], "wb") : stdout;
  if (!f) return 1;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (f != stdout && std::fclose(f) != 0) return 1;
  return ok ? 0 : 1;
}
