#include <cstdlib>
#include <string>
#include <vector>

#include "darv/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The one look at the environment: HOME locates the state directory.
  const char* home = std::getenv("HOME");
  return darv::app::Main(args, home != nullptr ? home : "");
}
