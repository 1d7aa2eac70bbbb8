#include <cstdlib>
#include <string>
#include <vector>

#include "darv/app.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The one look at the environment: HOME locates the state directory, the
  // displays the clipboard.
  darv::app::Environment env{Env("HOME"), {Env("WAYLAND_DISPLAY"), Env("DISPLAY")}};
  return darv::app::Main(args, env);
}
