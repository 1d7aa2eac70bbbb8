#include <clocale>
#include <string>
#include <vector>

#include "darv/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return darv::app::Main(args);
}
