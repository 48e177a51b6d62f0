// kv-vcam: the console program of the camera chain.
#include <string>
#include <vector>

#include "camera/tool/tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kvvc::tool::wmain(args, *kvvc::tool::real_commands());
}
