#include <cstdlib>
#include <string>
#include <vector>

#include "darv/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The one look at the environment: HOME locates the state directory,
  // WAYLAND_DISPLAY and DISPLAY name the session's displays.
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
  };
  return darv::app::Main(args, env("HOME"), {env("WAYLAND_DISPLAY"), env("DISPLAY")});
}
